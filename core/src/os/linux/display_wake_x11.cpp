#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "os/display_wake.h"
#include "os/linux/dbus_util.h"
#include "os/linux/x11_display.h"

namespace zvr::os {

void wake_display() {
  if (auto display = linux_x11::open_display()) {
    Display* dpy = display.get();
    int event_base = 0, error_base = 0;
    if (DPMSQueryExtension(dpy, &event_base, &error_base) && DPMSCapable(dpy)) {
      DPMSForceLevel(dpy, DPMSModeOn);
    }
    // Restarts the idle timer and ends a running X screen saver.
    XResetScreenSaver(dpy);
    XForceScreenSaver(dpy, ScreenSaverReset);
    XSync(dpy, False);
  }
  // Desktop screen savers (and their idle timers) listen here rather than to the X server.
  if (auto bus = linux_dbus::connect(DBUS_BUS_SESSION)) {
    linux_dbus::send_call(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          "org.freedesktop.ScreenSaver", "SimulateUserActivity");
    linux_dbus::send_call(bus.get(), "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
                          "SimulateUserActivity");
  }
}

}  // namespace zvr::os
