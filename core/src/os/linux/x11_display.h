// Opening the X display: one place, so every X11 user of the platform layer agrees on it.
#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace zvr::os::linux_x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens $DISPLAY; null when there is no display. Installs (once) an error handler that logs
// instead of ending the process, since X errors from a vanished window must not kill the host.
DisplayPtr open_display();

}  // namespace zvr::os::linux_x11
