/*
 * Opens an X connection and covers the whole screen with an override-redirect window that holds
 * the keyboard focus, then turns the key and button events it receives into a UTF-8 string and a
 * list of button numbers. The constructor returns only after the window is mapped and focused.
 * pump() drains queued events into text_ and presses_, wait_for() repeats pump() until a predicate
 * holds, and clear() drains before emptying so that older events are not counted later. pointer(),
 * key_down() and keys_down() ask the server for its current state and leave the recorded events
 * alone.
 */
#include "support/input_x11_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>
#include <thread>

namespace zvr::test {

InputTestWindow::InputTestWindow(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) throw std::runtime_error("cannot open display " + display);
  int screen = DefaultScreen(dpy_);
  Window root = RootWindow(dpy_, screen);
  XSetWindowAttributes attrs{};
  attrs.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
  // Override-redirect keeps a window manager, if one runs, from reparenting or moving the window,
  // so it stays at 0,0 over the whole screen.
  attrs.override_redirect = True;
  window_ = XCreateWindow(dpy_, root, 0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
  XMapRaised(dpy_, window_);
  XEvent ev;
  // Focus can only go to a viewable window, so this waits for MapNotify before XSetInputFocus;
  // other structure events are skipped.
  do {
    XWindowEvent(dpy_, window_, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
  XSync(dpy_, False);
}

InputTestWindow::~InputTestWindow() {
  if (dpy_) XCloseDisplay(dpy_);
}

void InputTestWindow::pump() {
  // A round trip first, so events the server has already sent are in the local queue that XPending
  // counts.
  XSync(dpy_, False);
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify) {
      // Keeps XLookupString's keycode-to-keysym translation in step when the server's keyboard
      // mapping changes.
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[32];
      KeySym sym = 0;
      int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      for (int i = 0; i < n; ++i) {  // Latin-1 to UTF-8
        unsigned char c = static_cast<unsigned char>(buf[i]);
        // Bytes below 0x80 are copied as they are; a higher byte such as 0xE9 becomes two bytes:
        // 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
        if (c < 0x80) {
          text_ += static_cast<char>(c);
        } else {
          text_ += static_cast<char>(0xC0 | (c >> 6));
          text_ += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
    } else if (ev.type == ButtonPress) {
      presses_.push_back(ev.xbutton.button);
    }
  }
}

bool InputTestWindow::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    // The deadline is checked after done(), so a predicate that holds at the last poll still
    // counts as success; polls are 5 ms apart.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void InputTestWindow::clear() {
  // Drains first, so events already in flight are thrown away here instead of showing up after the
  // clear.
  pump();
  text_.clear();
  presses_.clear();
}

InputTestWindow::Pointer InputTestWindow::pointer() const {
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry, mask};
}

bool InputTestWindow::key_down(unsigned long keysym) const {
  KeyCode code = XKeysymToKeycode(dpy_, keysym);
  char keys[32];
  XQueryKeymap(dpy_, keys);
  // XQueryKeymap fills 256 bits, one per keycode, lowest bit first: keycode 38 is byte 4, bit 6.
  // Code 0 means the keysym has no key, which gives false.
  return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

std::vector<int> InputTestWindow::keys_down() const {
  char keys[32];
  XQueryKeymap(dpy_, keys);
  std::vector<int> out;
  for (int k = 0; k < 256; ++k) {
    if (keys[k / 8] & (1 << (k % 8))) out.push_back(k);
  }
  return out;
}

}  // namespace zvr::test
