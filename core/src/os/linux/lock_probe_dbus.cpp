// Lock state from the places a Linux desktop publishes it: logind's LockedHint for this session
// (set by the lock screen), then the screen saver interfaces of the desktop. Any source that says
// "locked" wins; each call is bounded so the probe never stalls a command.
#include "os/linux/dbus_util.h"
#include "os/lock_probe.h"

namespace zvr::os {

namespace {
constexpr int kCallTimeoutMs = 500;
}

bool is_screen_locked() {
  if (auto system_bus = linux_dbus::connect(DBUS_BUS_SYSTEM)) {
    if (linux_dbus::get_bool_property(system_bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                      "org.freedesktop.login1.Session", "LockedHint", kCallTimeoutMs)
            .value_or(false)) {
      return true;
    }
  }
  auto session_bus = linux_dbus::connect(DBUS_BUS_SESSION);
  if (!session_bus) return false;
  struct Source {
    const char* name;
    const char* path;
    const char* interface;
  };
  static constexpr Source kSources[] = {
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
      {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
  };
  for (const auto& s : kSources) {
    if (linux_dbus::call_bool(session_bus.get(), s.name, s.path, s.interface, "GetActive", kCallTimeoutMs)
            .value_or(false)) {
      return true;
    }
  }
  return false;
}

std::string_view platform_name() { return "linux"; }

}  // namespace zvr::os
