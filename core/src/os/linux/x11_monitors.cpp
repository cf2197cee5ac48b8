/*
 * Lists the X11 screen's monitors through the RandR extension, or the whole screen as one primary
 * monitor when RandR gives none. It then marks the first entry primary if none is, and sorts the
 * list: primary first, then by x, then by y.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "os/linux/x11_display.h"
#include "os/monitors.h"

namespace zvr::os {

std::vector<MonitorInfo> list_monitors() {
  std::vector<MonitorInfo> out;
  auto display = linux_x11::open_display();
  // No display means an empty list, because the whole-screen fallback below needs an open display.
  if (!display) return out;
  Display* dpy = display.get();
  Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    int count = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &count);
    for (int i = 0; mons && i < count; ++i) {
      MonitorInfo m;
      if (mons[i].name != None) {
        if (char* n = XGetAtomName(dpy, mons[i].name)) {
          m.name = n;
          XFree(n);
        }
      }
      m.x = mons[i].x;
      m.y = mons[i].y;
      // A negative size from RandR becomes 0 before the unsigned cast, which would otherwise wrap
      // to a huge value.
      m.width = static_cast<uint32_t>(std::max(0, mons[i].width));
      m.height = static_cast<uint32_t>(std::max(0, mons[i].height));
      m.is_primary = mons[i].primary != 0;
      out.push_back(std::move(m));
    }
    if (mons) XRRFreeMonitors(mons);
  }
  if (out.empty()) {  // no RandR monitors: the whole screen is one monitor
    MonitorInfo m;
    m.width = static_cast<uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy)));
    m.height = static_cast<uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)));
    m.is_primary = true;
    out.push_back(m);
  }
  if (std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.is_primary; })) {
    // out cannot be empty here, because the fallback above always adds an entry.
    out.front().is_primary = true;
  }
  // Example: the primary at x=1920 sorts before a monitor at x=0. stable_sort keeps RandR's order
  // for monitors with equal positions.
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    if (a.is_primary != b.is_primary) return a.is_primary;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
  return out;
}

}  // namespace zvr::os
