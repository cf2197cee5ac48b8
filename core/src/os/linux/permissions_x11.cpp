/*
 * Probes screen capture by reading one pixel of the root window, and input injection by looking
 * for the XTest extension. Both stay false when no X display opens.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "os/linux/x11_display.h"
#include "os/permissions.h"

namespace zvr::os {

PermissionStatus check_permissions() {
  PermissionStatus status;
  auto display = linux_x11::open_display();
  if (!display) return status;
  Display* dpy = display.get();
  if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, AllPlanes, ZPixmap)) {
    status.screen_capture = true;
    XDestroyImage(img);
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  status.input_injection = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor);
  return status;
}

}  // namespace zvr::os
