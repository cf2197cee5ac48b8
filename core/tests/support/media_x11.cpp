/*
 * Short-lived X connections for test setup. Each function opens the display, does one job on the
 * root window, syncs so the server has acted before it returns, and closes. fill_root_rect and
 * put_root_image draw a solid rectangle or a BGRA image on the root, over any windows above it.
 * set_monitors defines RandR monitors and reports whether the server then lists exactly as many as
 * were given. A display that cannot be opened makes the drawing functions do nothing and
 * set_monitors return false.
 */
#include "support/media_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace zvr::test {

void fill_root_rect(const std::string& display, int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  // TrueColor 24-bit: the pixel value is the colour itself.
  XSetForeground(d, gc, (unsigned long)r << 16 | (unsigned long)g << 8 | b);
  // IncludeInferiors lets drawing on the root show over child windows instead of being clipped by
  // them.
  XSetSubwindowMode(d, gc, IncludeInferiors);
  XFillRectangle(d, root, gc, x, y, w, h);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

void put_root_image(const std::string& display, int x, int y, int w, int h, const std::vector<uint8_t>& bgra) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  // The buffer is read as 32-bit pixels in the client's byte order with a stride of w·4 bytes, so
  // on a little-endian client the bytes B,G,R,X form the pixel 0xXXRRGGBB.
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), ZPixmap, 0,
                             const_cast<char*>(reinterpret_cast<const char*>(bgra.data())), w, h, 32, w * 4);
  if (img) {
    XPutImage(d, root, gc, img, 0, 0, x, y, w, h);
    img->data = nullptr;  // the caller's
    // XDestroyImage frees the data pointer when it is set, hence the null first.
    XDestroyImage(img);
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

bool set_monitors(const std::string& display, const std::vector<MonitorRect>& monitors) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  for (size_t i = 0; i < monitors.size(); ++i) {
    // The first monitor takes over the real output, whose automatic monitor then disappears.
    bool take_output = i == 0 && res && res->noutput > 0;
    // Only the first monitor gets an output slot; the others are made with none.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, take_output ? 1 : 0);
    std::string name = "ZVR-" + std::to_string(i);
    // Names are ZVR-0, ZVR-1 and so on; setting a monitor whose name already exists replaces that
    // monitor.
    m->name = XInternAtom(d, name.c_str(), False);
    m->primary = i == 0;
    m->x = monitors[i].x;
    m->y = monitors[i].y;
    m->width = monitors[i].width;
    m->height = monitors[i].height;
    // Physical size in millimetres is a quarter of the pixel size: 1280 px gives 320 mm.
    m->mwidth = monitors[i].width / 4;
    m->mheight = monitors[i].height / 4;
    if (take_output) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  if (res) XRRFreeScreenResources(res);
  XSync(d, False);
  int count = 0;
  // Counts only active monitors, read after the sync so the new ones are included; any leftover
  // monitor makes the count differ and the result false.
  XRRMonitorInfo* now = XRRGetMonitors(d, root, True, &count);
  if (now) XRRFreeMonitors(now);
  XCloseDisplay(d);
  return count == static_cast<int>(monitors.size());
}

}  // namespace zvr::test
