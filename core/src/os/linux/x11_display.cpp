#include "os/linux/x11_display.h"

#include <cstdio>
#include <mutex>

namespace zvr::os::linux_x11 {

namespace {
int on_x_error(Display* dpy, XErrorEvent* ev) {
  char text[256] = {0};
  XGetErrorText(dpy, ev->error_code, text, sizeof text);
  std::fprintf(stderr, "[X11] error %d (%s), request %d.%d\n", ev->error_code, text, ev->request_code,
               ev->minor_code);
  return 0;
}
}  // namespace

DisplayPtr open_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
  });
  return DisplayPtr(XOpenDisplay(nullptr));
}

}  // namespace zvr::os::linux_x11
