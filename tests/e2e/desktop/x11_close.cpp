// Small X11 steps the desktop tests need and no command-line tool offers:
//   x11_close <window-id>                   asks the window to close the way a window manager
//                                           does: a WM_DELETE_WINDOW client message (xdotool's
//                                           windowclose destroys it instead, which no user can do)
//   x11_close <window-id> --expect-iconify  the same, then waits until the window asks the window
//                                           manager to iconify it (WM_CHANGE_STATE IconicState);
//                                           exit 1 when it does not within 10 s
//   x11_close --tray-owner                  exit 0 when a system tray manager owns the screen's
//                                           tray selection, 1 otherwise
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const bool tray_owner = argc == 2 && std::strcmp(argv[1], "--tray-owner") == 0;
  const bool expect_iconify = argc == 3 && std::strcmp(argv[2], "--expect-iconify") == 0;
  if (!tray_owner && argc != 2 && !expect_iconify) {
    std::fprintf(stderr, "usage: %s <window-id> [--expect-iconify] | --tray-owner\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  if (tray_owner) {
    char name[64];
    std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(dpy));
    bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, name, False)) != None;
    XCloseDisplay(dpy);
    return owned ? 0 : 1;
  }
  Window w = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  const Atom change_state = XInternAtom(dpy, "WM_CHANGE_STATE", False);
  // A client message sent to the root window reaches every client that selects there one of the
  // event masks it was sent with (Qt sends its iconify request with the structure masks).
  if (expect_iconify) XSelectInput(dpy, DefaultRootWindow(dpy), StructureNotifyMask | SubstructureNotifyMask);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XSync(dpy, False);
  int rc = 0;
  if (expect_iconify) {
    rc = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rc != 0 && std::chrono::steady_clock::now() < end) {
      while (rc != 0 && XPending(dpy)) {
        XNextEvent(dpy, &ev);
        if (ev.type == ClientMessage && ev.xclient.window == w && ev.xclient.message_type == change_state &&
            ev.xclient.data.l[0] == IconicState) {
          rc = 0;
        }
      }
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      if (rc != 0) poll(&p, 1, 100);
    }
    if (rc != 0) std::fprintf(stderr, "the window did not ask to be iconified\n");
  }
  XCloseDisplay(dpy);
  return rc;
}
