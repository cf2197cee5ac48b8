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

// Xlib's defaults end the process when a connection breaks (server gone, session ended). The
// host must outlive its X server: the broken connection only stops working, and its users see
// their requests fail.
int on_io_error(Display*) {
  std::fprintf(stderr, "[X11] connection to the X server lost\n");
  return 0;
}
void on_io_error_exit(Display*, void*) {}
}  // namespace

DisplayPtr open_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
  Display* d = XOpenDisplay(nullptr);
  if (d) XSetIOErrorExitHandler(d, on_io_error_exit, nullptr);
  return DisplayPtr(d);
}

}  // namespace zvr::os::linux_x11
