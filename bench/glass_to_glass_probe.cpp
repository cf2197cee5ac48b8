// The painting half of the glass-to-glass benchmark: an X client that paints on the root window of
// $DISPLAY when told to, and reports the wall-clock time at which the server had the paint.
//   stdin:  "fill RRGGBB X Y W H"   paints a rectangle, answers "@ <unix time in microseconds>"
//           "motion on" / "motion off"   a 480x360 box moving across the screen at 60 Hz
//           "background flat" / "background texture"   repaints the whole screen grey, or with a
//                      detailed desktop (blocks of colour under fine text-like strokes); the moving
//                      box then is striped, or textured, and leaves the background behind it
//           "quit"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

long long unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void fill(Display* d, Window root, GC gc, unsigned long rgb, int x, int y, int w, int h) {
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, w, h);
}

// The detailed desktop, and a textured box, as pixmaps to copy from.
Pixmap make_texture(Display* d, Window root, GC gc, int w, int h, uint32_t salt) {
  const int depth = DefaultDepth(d, DefaultScreen(d));
  Pixmap pm = XCreatePixmap(d, root, w, h, depth);
  std::vector<uint32_t> px(size_t(w) * h);
  uint32_t seed = 12345 ^ salt;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t block = ((x / 64) * 2654435761u) ^ ((y / 48) * (2246822519u ^ salt));
      seed = seed * 1664525u + 1013904223u;
      bool ink = ((x / 3 + y / 5) % 7 == 0) && (seed >> 28) > 6;
      px[size_t(y) * w + x] = ink ? 0x202020u : (block & 0x00f0f0f0u) | 0x000f0f0fu;
    }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), depth, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                             w, h, 32, 0);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, w, h);
  img->data = nullptr;
  XDestroyImage(img);
  return pm;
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
  const int sh = DisplayHeight(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  constexpr int kBoxW = 480, kBoxH = 360, kBoxY = 400, kStep = 8;
  const Pixmap desktop = make_texture(d, root, gc, sw, sh, 0);
  const Pixmap box = make_texture(d, root, gc, kBoxW, kBoxH, 0x5bd1e995u);
  bool textured = false;
  // What lies under the box where it was.
  auto background = [&](int x, int y, int w, int h) {
    if (textured) XCopyArea(d, desktop, root, gc, x, y, w, h, x, y);
    else fill(d, root, gc, 0x404040, x, y, w, h);
  };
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
            background(0, kBoxY, sw, kBoxH);
            XSync(d, False);
          }
          std::printf("ok\n");
          std::fflush(stdout);
        } else if (cmd == "background") {
          std::string kind;
          line >> kind;
          textured = kind == "texture";
          background(0, 0, sw, sh);
          XSync(d, False);
          std::printf("ok\n");
          std::fflush(stdout);
        } else if (cmd == "quit") {
          XCloseDisplay(d);
          return 0;
        }
      }
    }
    if (motion && std::chrono::steady_clock::now() >= next_tick) {
      background(box_x, kBoxY, kBoxW, kBoxH);
      box_x = (box_x + kStep) % (sw - kBoxW);
      // A box with detail, so that it costs what real content costs to encode.
      if (textured) {
        XCopyArea(d, box, root, gc, 0, 0, kBoxW, kBoxH, box_x, kBoxY);
      } else {
        fill(d, root, gc, 0x2060c0, box_x, kBoxY, kBoxW, kBoxH);
        for (int i = 0; i < kBoxH; i += 24) fill(d, root, gc, 0xf0d020 ^ (i * 0x10101), box_x + (i % 96), kBoxY + i, kBoxW / 2, 8);
      }
      XFlush(d);
      next_tick += std::chrono::microseconds(16667);
    }
  }
  XCloseDisplay(d);
  return 0;
}
