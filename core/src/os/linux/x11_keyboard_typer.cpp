// Typing text with XTest. A character already on the keyboard map is typed with its own key (and
// Shift when it sits on the shifted level); any other character is put on a spare keycode (one the
// map leaves empty) for as long as it is needed. Spare keycodes are used round robin so that a
// client still reading an older mapping never sees a key change meaning under its events.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "os/keyboard_typer.h"
#include "os/linux/x11_display.h"
#include "util/utf8.h"

namespace zvr::os {

namespace {

using Clock = std::chrono::steady_clock;

// All typers of the process share one keyboard: texts never interleave, and the spare keycodes
// are not reassigned by two typers at once.
std::mutex& keyboard_mutex() {
  static std::mutex m;
  return m;
}

// A spare keycode is reassigned only once the events typed with it are this old, so every client
// has had time to read them under the mapping they were typed with.
constexpr auto kRemapQuietTime = std::chrono::milliseconds(150);

KeySym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return NoSymbol;  // other control characters
  if (cp <= 0xFF) return static_cast<KeySym>(cp);                // Latin-1 keysyms equal the code point
  return static_cast<KeySym>(0x01000000u | cp);                   // Unicode keysym
}

struct SpareKey {
  KeyCode code = 0;
  KeySym sym = NoSymbol;
  Clock::time_point last_used{};
};

class X11KeyboardTyper final : public KeyboardTyper {
 public:
  explicit X11KeyboardTyper(linux_x11::DisplayPtr display) : display_(std::move(display)) {
    Display* dpy = display_.get();
    XDisplayKeycodes(dpy, &min_code_, &max_code_);
    shift_ = XKeysymToKeycode(dpy, XK_Shift_L);
    find_spare_keys();
  }

  ~X11KeyboardTyper() override {
    // Give the spare keycodes back only when no client can still be reading events typed with
    // them; otherwise leave them mapped (they were unused before, so nothing loses a key).
    std::lock_guard g(keyboard_mutex());
    Display* dpy = display_.get();
    for (auto& k : spares_) {
      if (k.sym == NoSymbol || Clock::now() - k.last_used < kRemapQuietTime) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy, k.code, 2, none, 1);
    }
    XSync(dpy, False);
  }

  Result<void> type_text(std::string_view utf8) override {
    std::vector<KeySym> syms;
    syms.reserve(utf8.size());
    std::string bad;
    util::for_each_code_point(utf8, [&](char32_t cp, std::string_view, bool valid) {
      if (!bad.empty()) return;
      if (!valid) {
        bad = "text is not valid UTF-8";
        return;
      }
      KeySym ks = keysym_for(cp);
      if (ks == NoSymbol) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "cannot type control character U+%04X", static_cast<unsigned>(cp));
        bad = buf;
        return;
      }
      syms.push_back(ks);
    });
    // Refused before the first key so that a text is typed whole or not at all.
    if (!bad.empty()) return CoreError::system(bad);
    std::lock_guard g(keyboard_mutex());
    for (KeySym ks : syms) {
      if (auto r = tap(ks); !r) return r;
    }
    return {};
  }

  Result<void> press_return() override {
    std::lock_guard g(keyboard_mutex());
    return tap(XK_Return);
  }

 private:
  void find_spare_keys() {
    Display* dpy = display_.get();
    int per_code = 0;
    int count = max_code_ - min_code_ + 1;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code_), count, &per_code);
    if (!map) return;
    // From the top: low keycodes are the ones a real keyboard layout is most likely to fill later.
    for (int code = max_code_; code >= min_code_ && spares_.size() < 16; --code) {
      bool empty = true;
      for (int j = 0; j < per_code && empty; ++j) {
        if (map[(code - min_code_) * per_code + j] != NoSymbol) empty = false;
      }
      if (empty) spares_.push_back(SpareKey{static_cast<KeyCode>(code)});
    }
    XFree(map);
  }

  // The keycode and whether Shift is needed for a keysym on the current map; {0, false} if absent.
  std::pair<KeyCode, bool> find_on_map(KeySym ks) {
    Display* dpy = display_.get();
    KeyCode kc = XKeysymToKeycode(dpy, ks);
    if (kc == 0) return {0, false};
    if (XkbKeycodeToKeysym(dpy, kc, 0, 0) == ks) return {kc, false};
    if (XkbKeycodeToKeysym(dpy, kc, 0, 1) == ks && shift_ != 0) return {kc, true};
    return {0, false};
  }

  Result<KeyCode> spare_for(KeySym ks) {
    for (auto& k : spares_) {
      if (k.sym == ks) {
        k.last_used = Clock::now();
        return k.code;
      }
    }
    if (spares_.empty()) return CoreError::system("no free keycode to type this character");
    SpareKey* oldest = &spares_.front();
    for (auto& k : spares_) {
      if (k.last_used < oldest->last_used) oldest = &k;
    }
    auto age = Clock::now() - oldest->last_used;
    if (age < kRemapQuietTime) std::this_thread::sleep_for(kRemapQuietTime - age);
    Display* dpy = display_.get();
    // The same keysym on both levels: Shift or Caps Lock held by the user changes nothing.
    KeySym both[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, oldest->code, 2, both, 1);
    XSync(dpy, False);
    oldest->sym = ks;
    oldest->last_used = Clock::now();
    return oldest->code;
  }

  Result<void> tap(KeySym ks) {
    Display* dpy = display_.get();
    auto [code, shift] = find_on_map(ks);
    if (code == 0) {
      auto spare = spare_for(ks);
      if (!spare) return spare.error();
      code = *spare;
      shift = false;
    }
    if (shift) XTestFakeKeyEvent(dpy, shift_, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy, shift_, False, CurrentTime);
    XSync(dpy, False);
    for (auto& k : spares_) {
      if (k.code == code) k.last_used = Clock::now();
    }
    return {};
  }

  linux_x11::DisplayPtr display_;
  int min_code_ = 8;
  int max_code_ = 255;
  KeyCode shift_ = 0;
  std::vector<SpareKey> spares_;
};

}  // namespace

Result<std::unique_ptr<KeyboardTyper>> KeyboardTyper::create() {
  auto display = linux_x11::open_display();
  if (!display) return CoreError::system("cannot open the X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return CoreError::system("the X server has no XTest extension");
  }
  return std::unique_ptr<KeyboardTyper>(new X11KeyboardTyper(std::move(display)));
}

}  // namespace zvr::os
