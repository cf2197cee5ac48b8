// The painting half of the glass-to-glass benchmark: an X client that paints on the root window of
// $DISPLAY when told to, and reports the wall-clock time at which the server had the paint.
//   stdin:  "fill RRGGBB X Y W H"   paints a rectangle, answers "@ <unix time in microseconds>"
//           "motion on" / "motion off"   a 480x360 box moving across the screen at 60 Hz
//           "quit"
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

long long unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void fill(Display* d, Window root, GC gc, unsigned long rgb, int x, int y, int w, int h) {
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, w, h);
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "probe: cannot open the X display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int sw = DisplayWidth(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  constexpr int kBoxW = 480, kBoxH = 360, kBoxY = 400, kStep = 8;
  bool motion = false;
  int box_x = 200;
  auto next_tick = std::chrono::steady_clock::now();
  std::string pending;

  for (;;) {
    int timeout = -1;
    if (motion) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd pfd{0, POLLIN, 0};
    int rc = poll(&pfd, 1, timeout);
    if (rc > 0) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::istringstream line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string cmd;
        line >> cmd;
        if (cmd == "fill") {
          std::string hex;
          int x = 0, y = 0, w = 0, h = 0;
          line >> hex >> x >> y >> w >> h;
          fill(d, root, gc, std::stoul(hex, nullptr, 16), x, y, w, h);
          XSync(d, False);
          std::printf("@ %lld\n", unix_us());
          std::fflush(stdout);
        } else if (cmd == "motion") {
          std::string on;
          line >> on;
          motion = on == "on";
          next_tick = std::chrono::steady_clock::now();
          if (!motion) {
            fill(d, root, gc, 0x404040, 0, kBoxY, sw, kBoxH);
            XSync(d, False);
          }
          std::printf("ok\n");
          std::fflush(stdout);
        } else if (cmd == "quit") {
          XCloseDisplay(d);
          return 0;
        }
      }
    }
    if (motion && std::chrono::steady_clock::now() >= next_tick) {
      fill(d, root, gc, 0x404040, box_x, kBoxY, kBoxW, kBoxH);
      box_x = (box_x + kStep) % (sw - kBoxW);
      // A box with detail, so that it costs what real content costs to encode.
      fill(d, root, gc, 0x2060c0, box_x, kBoxY, kBoxW, kBoxH);
      for (int i = 0; i < kBoxH; i += 24) fill(d, root, gc, 0xf0d020 ^ (i * 0x10101), box_x + (i % 96), kBoxY + i, kBoxW / 2, 8);
      XFlush(d);
      next_tick += std::chrono::microseconds(16667);
    }
  }
  XCloseDisplay(d);
  return 0;
}
