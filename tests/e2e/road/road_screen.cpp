// What the host's screen shows in the road tests, as an X client on the program's display: four
// quadrants of far-apart colours (H.264's loss cannot turn one into another) and, above them, a
// small window that holds the keyboard focus and records what is typed into it. It also tells
// where the X pointer is.
//   zvr_road_screen :N
// Prints "ready" once everything is mapped and focused. Commands on stdin, one a line:
//   text    → one JSON line {"text": "..."}: everything typed so far
//   pointer → one JSON line {"x": X, "y": Y}: where the X pointer is on the screen
//   raise   → puts its windows back on top (a window mapped later covers them) and takes the
//             focus; answers "raised"
// It ends when stdin closes.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sys_x11_text_client.h"

namespace {

struct Quadrant {
  int x, y;
  unsigned long rgb;
};
// The test holds the same table (centres and colours).
constexpr Quadrant kQuadrants[] = {
    {0, 0, 0xff0000}, {640, 0, 0x00ff00}, {0, 360, 0x0000ff}, {640, 360, 0xffffff}};

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zvr_road_screen DISPLAY\n");
    return 2;
  }
  const std::string display = argv[1];
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) {
    std::fprintf(stderr, "zvr_road_screen: cannot open display %s\n", display.c_str());
    return 1;
  }
  // Windows with a background colour: the server repaints them itself whenever they are exposed.
  const Window root = DefaultRootWindow(dpy);
  std::vector<Window> quadrants;
  for (const auto& q : kQuadrants) {
    Window w = XCreateSimpleWindow(dpy, root, q.x, q.y, 640, 360, 0, 0, q.rgb);
    XSetWindowAttributes a;
    a.override_redirect = True;
    XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &a);
    XMapRaised(dpy, w);
    quadrants.push_back(w);
  }
  XSync(dpy, False);

  zvr::test::X11TextClient typed(display);
  // The focus goes back to the text window whenever something else takes it: no window manager
  // decides here, and the program's own window asks for it when it is shown.
  XSelectInput(dpy, typed.window(), FocusChangeMask);
  const auto raise_all = [&] {
    for (Window w : quadrants) XRaiseWindow(dpy, w);
    XRaiseWindow(dpy, typed.window());
    XSync(dpy, False);
    typed.focus();
  };
  raise_all();
  say("ready");

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  std::string pending;
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == FocusOut && ev.xfocus.detail != NotifyInferior && ev.xfocus.mode == NotifyNormal) typed.focus();
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string cmd = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (cmd == "text") say(nlohmann::json{{"text", typed.text()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        else if (cmd == "pointer") {
          Window root_ret = 0, child = 0;
          int rx = 0, ry = 0, wx = 0, wy = 0;
          unsigned mask = 0;
          if (XQueryPointer(dpy, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) say(nlohmann::json{{"x", rx}, {"y", ry}}.dump());
          else say(nlohmann::json{{"error", "the pointer is on another screen"}}.dump());
        } else if (cmd == "raise") {
          raise_all();
          say("raised");
        } else if (!cmd.empty()) say(nlohmann::json{{"error", "unknown command: " + cmd}}.dump());
      }
    }
  }
  for (Window w : quadrants) XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
  return 0;
}
