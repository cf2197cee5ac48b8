#include "os/linux/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "os/linux/x11_display.h"
#include "os/linux/uinput_pen.h"
#include "os/linux/x11_input_keymap.h"

namespace zvr::os {

Result<std::unique_ptr<InputBackend>> InputBackend::create() { return linux_x11::create_xtest_input_backend(); }

namespace linux_x11 {

namespace {

unsigned x_button(PointerButton b) {
  switch (b) {
    case PointerButton::Left: return 1;
    case PointerButton::Middle: return 2;
    case PointerButton::Right: return 3;
  }
  return 1;
}

// Called instead of exit() when the server connection breaks: the backend reports itself lost.
void on_io_error_exit(Display*, void* user) { static_cast<std::atomic<bool>*>(user)->store(true); }

// How often, at most, a pen sample asks the X server whether the virtual tablet has arrived, and
// after how long without it that is logged.
constexpr std::chrono::milliseconds kTabletListingPoll{250};
constexpr std::chrono::seconds kTabletListingPatience{5};

class XTestInputBackend final : public InputBackend {
 public:
  explicit XTestInputBackend(DisplayPtr display) : display_(std::move(display)) {
    XSetIOErrorExitHandler(dpy(), on_io_error_exit, &lost_);
  }
  ~XTestInputBackend() override {
    if (!lost()) release_all();
  }

  bool lost() const override { return lost_.load(std::memory_order_acquire); }

  bool move_pointer(DesktopPoint to, std::optional<PointerButton>, const PenSample* pen) override {
    drain_events();
    if (pen && tablet()) {
      pen_at_ = to;
      pen_sample_ = *pen;
      return pen_report(pen_state_.touching);
    }
    leave_tablet();
    bool ok = motion(to);
    commit();
    return ok && !lost();
  }

  // While the pen is on the tablet, its left button is the pen touching the surface.
  bool press_button(PointerButton button, std::optional<DesktopPoint> at, uint32_t) override {
    if (button == PointerButton::Left && pen_state_.in_range && pen_) {
      if (at) pen_at_ = *at;
      return pen_report(true);
    }
    return button_event(x_button(button), at, true);
  }

  bool release_button(PointerButton button, std::optional<DesktopPoint> at, uint32_t) override {
    if (button == PointerButton::Left && pen_state_.touching && pen_) {
      if (at) pen_at_ = *at;
      return pen_report(false);
    }
    return button_event(x_button(button), at, false);
  }

  bool scroll(int16_t delta_x, int16_t delta_y) override {
    drain_events();
    // X has no pixel wheel: whole clicks of buttons 4 (up), 5 (down), 6 (left), 7 (right), the
    // remainder kept for the next delta in the same direction.
    bool ok = scroll_axis(acc_y_, delta_y, 4, 5);
    ok = scroll_axis(acc_x_, delta_x, 6, 7) && ok;
    commit();
    return ok && !lost();
  }

  KeyOutcome key(uint16_t virtual_key, bool down) override {
    drain_events();
    KeyCode code = 0;
    auto pressed = pressed_with_.find(virtual_key);
    if (!down && pressed != pressed_with_.end()) {
      code = pressed->second;  // the key that went down, whatever the map says now
    } else {
      KeySym sym = vk_to_keysym(virtual_key);
      if (sym == NoSymbol) return KeyOutcome::Unmapped;
      code = XKeysymToKeycode(dpy(), sym);
      if (code == 0) return KeyOutcome::Unmapped;
    }
    if (!XTestFakeKeyEvent(dpy(), code, down ? True : False, CurrentTime)) return KeyOutcome::Failed;
    if (down) {
      keys_down_.insert(code);
      pressed_with_[virtual_key] = code;
    } else {
      keys_down_.erase(code);
      pressed_with_.erase(virtual_key);
    }
    commit();
    return lost() ? KeyOutcome::Failed : KeyOutcome::Posted;
  }

  std::optional<DesktopPoint> pointer_position() override {
    Window root = DefaultRootWindow(dpy()), root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy(), root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) || lost()) return std::nullopt;
    return DesktopPoint{rx, ry};
  }

  void release_all() override {
    leave_tablet();
    for (unsigned b : buttons_down_) XTestFakeButtonEvent(dpy(), b, False, CurrentTime);
    for (KeyCode k : keys_down_) XTestFakeKeyEvent(dpy(), k, False, CurrentTime);
    buttons_down_.clear();
    keys_down_.clear();
    pressed_with_.clear();
    acc_x_ = acc_y_ = 0;
    commit();
  }

 private:
  Display* dpy() const { return display_.get(); }

  // Waits until the server has taken the events: what other clients (such as the text typer) send
  // afterwards then lands after them.
  void commit() { XSync(dpy(), False); }

  // Keeps Xlib's keyboard map current when another client (such as the text typer) remaps keys,
  // and keeps unread events from piling up on this connection.
  void drain_events() {
    while (XPending(dpy()) > 0) {
      XEvent ev;
      XNextEvent(dpy(), &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  bool motion(DesktopPoint to) {
    // The protocol carries 16-bit coordinates; the server keeps the pointer on the screen.
    int x = std::clamp(to.x, -32768, 32767), y = std::clamp(to.y, -32768, 32767);
    return XTestFakeMotionEvent(dpy(), -1, x, y, CurrentTime) != 0;
  }

  bool button_event(unsigned button, std::optional<DesktopPoint> at, bool down) {
    drain_events();
    bool ok = !at || motion(*at);
    ok = XTestFakeButtonEvent(dpy(), button, down ? True : False, CurrentTime) != 0 && ok;
    if (down) {
      buttons_down_.insert(button);
    } else {
      buttons_down_.erase(button);
    }
    commit();
    return ok && !lost();
  }

  bool scroll_axis(int& acc, int16_t delta, unsigned positive_button, unsigned negative_button) {
    if (delta == 0) return true;
    if ((acc > 0 && delta < 0) || (acc < 0 && delta > 0)) acc = 0;  // direction changed
    acc += delta;
    int clicks = acc / kScrollPixelsPerClick;
    acc -= clicks * kScrollPixelsPerClick;
    unsigned button = clicks > 0 ? positive_button : negative_button;
    bool ok = true;
    for (int i = std::abs(clicks); i > 0; --i) {
      ok = XTestFakeButtonEvent(dpy(), button, True, CurrentTime) != 0 && ok;
      ok = XTestFakeButtonEvent(dpy(), button, False, CurrentTime) != 0 && ok;
    }
    return ok;
  }

  // The virtual tablet, made at the first pen sample where /dev/uinput is writable; null (and
  // the pen a mouse) until the X server lists it as an input device, which a virtual X server
  // never does, or for good when it cannot be made. Runs on the input thread: the listing is a
  // round trip to the server, asked at most every kTabletListingPoll.
  linux_uinput::UinputPen* tablet() {
    const auto now = std::chrono::steady_clock::now();
    if (!pen_tried_) {
      pen_tried_ = true;
      auto made = linux_uinput::UinputPen::create();
      if (made) {
        pen_ = std::move(*made);
        pen_made_at_ = now;
      } else {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
          std::fprintf(stderr, "[input] no virtual tablet (%s): the pen acts as a mouse, without pressure and tilt\n",
                       made.error().message().c_str());
        }
      }
    }
    if (!pen_) return nullptr;
    if (!pen_listed_ && now >= next_listing_check_) {
      next_listing_check_ = now + kTabletListingPoll;
      pen_listed_ = x_server_lists_device(dpy(), linux_uinput::kPenDeviceName);
      if (!pen_listed_ && !told_unlisted_ && now - pen_made_at_ >= kTabletListingPatience) {
        told_unlisted_ = true;
        std::fprintf(stderr, "[input] the X server does not use the virtual tablet: the pen acts as a mouse, "
                             "without pressure and tilt\n");
      }
    }
    // A stroke begun as a mouse ends as one: the switch waits until no button is held.
    return pen_listed_ && (pen_state_.in_range || buttons_down_.empty()) ? pen_.get() : nullptr;
  }

  bool pen_report(bool touching) {
    Display* d = dpy();
    const linux_uinput::PenFrame frame{pen_at_, pen_sample_, touching};
    return pen_->write(linux_uinput::encode_pen_frame(pen_state_, frame, DisplayWidth(d, DefaultScreen(d)),
                                                      DisplayHeight(d, DefaultScreen(d))));
  }

  // The pen leaves the tablet (the pointer is a mouse again).
  void leave_tablet() {
    if (pen_ && pen_state_.in_range) (void)pen_->write(linux_uinput::encode_pen_leave(pen_state_));
  }

  DisplayPtr display_;
  std::atomic<bool> lost_{false};
  bool pen_tried_ = false;
  std::unique_ptr<linux_uinput::UinputPen> pen_;
  std::chrono::steady_clock::time_point pen_made_at_;
  std::chrono::steady_clock::time_point next_listing_check_;
  bool pen_listed_ = false;
  bool told_unlisted_ = false;
  linux_uinput::PenState pen_state_;
  DesktopPoint pen_at_;
  PenSample pen_sample_;
  std::set<KeyCode> keys_down_;
  std::map<uint16_t, KeyCode> pressed_with_;  // virtual key -> the key it pressed
  std::set<unsigned> buttons_down_;
  int acc_x_ = 0;
  int acc_y_ = 0;
};

}  // namespace

bool x_server_lists_device(Display* display, std::string_view name) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return false;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  bool found = false;
  for (int i = 0; devices && i < count && !found; ++i) found = devices[i].name && name == devices[i].name;
  if (devices) XIFreeDeviceInfo(devices);
  return found;
}

Result<std::unique_ptr<InputBackend>> create_xtest_input_backend() {
  DisplayPtr display = open_display();
  if (!display) return CoreError::system("cannot open the X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return CoreError::system("the X server has no XTEST extension");
  }
  return std::unique_ptr<InputBackend>(new XTestInputBackend(std::move(display)));
}

}  // namespace linux_x11
}  // namespace zvr::os
