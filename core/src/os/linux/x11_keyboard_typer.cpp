// Typing text with XTest. A character already on the keyboard map is typed with its own key (and
// Shift when it sits on the shifted level); any other character is put on a spare keycode (one the
// map leaves empty). Clients read a changed mapping lazily, so new assignments are made in one
// batch before the keys that use them, followed by a pause for clients to pick the change up, and
// a spare key is never reassigned while events typed with it may still be unread.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/keyboard_typer.h"
#include "os/linux/x11_display.h"
#include "util/utf8.h"

namespace zvr::os {

namespace {

using Clock = std::chrono::steady_clock;

// Pause after changing the mapping, before the first key that needs the change.
constexpr auto kMappingSettleTime = std::chrono::milliseconds(50);
// A spare keycode is reassigned only once the events typed with it are this old.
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

// Shared by every typer of the process: one keyboard, so texts never interleave and the spare
// keycodes are found once and reassigned by one typer at a time.
struct SharedKeyboard {
  std::mutex mutex;
  bool scanned = false;
  std::vector<SpareKey> spares;
};
SharedKeyboard& shared_keyboard() {
  static SharedKeyboard k;
  return k;
}

struct Stroke {
  KeyCode code = 0;
  bool shift = false;
};

// Caps Lock on or a Shift key held would change the case of what is typed (a password typed at a
// lock screen with Caps Lock on would be wrong), and a second layout group locked (a Cyrillic
// layout beside the Latin one) would turn every key into another character: keys are looked up in
// the first group. For the duration of one text the lock is turned off, the first group locked
// and held Shift keys are released; all three are restored afterwards.
class NeutralModifiers {
 public:
  explicit NeutralModifiers(Display* dpy) : dpy_(dpy) {
    XkbStateRec state{};
    const bool have_state = XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success;
    if (have_state && (state.locked_mods & LockMask)) {
      XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
      relock_ = true;
    }
    if (have_state && state.locked_group != XkbGroup1Index) {
      XkbLockGroup(dpy_, XkbUseCoreKbd, XkbGroup1Index);
      locked_group_ = state.locked_group;
    }
    char keys[32] = {0};
    XQueryKeymap(dpy_, keys);
    for (KeySym sym : {static_cast<KeySym>(XK_Shift_L), static_cast<KeySym>(XK_Shift_R)}) {
      KeyCode code = XKeysymToKeycode(dpy_, sym);
      if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) {
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        held_.push_back(code);
      }
    }
    if (changed()) XSync(dpy_, False);
  }
  ~NeutralModifiers() {
    for (KeyCode code : held_) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    if (relock_) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
    if (locked_group_) XkbLockGroup(dpy_, XkbUseCoreKbd, *locked_group_);
    if (changed()) XSync(dpy_, False);
  }

 private:
  bool changed() const { return relock_ || locked_group_ || !held_.empty(); }

  Display* dpy_;
  bool relock_ = false;
  std::optional<unsigned> locked_group_;
  std::vector<KeyCode> held_;
};

// Called instead of exit() when the server connection breaks: the typer reports itself lost.
void on_io_error_exit(Display*, void* user) { static_cast<std::atomic<bool>*>(user)->store(true); }

class X11KeyboardTyper final : public KeyboardTyper {
 public:
  explicit X11KeyboardTyper(linux_x11::DisplayPtr display) : display_(std::move(display)) {
    Display* dpy = display_.get();
    XSetIOErrorExitHandler(dpy, on_io_error_exit, &lost_);
    XDisplayKeycodes(dpy, &min_code_, &max_code_);
    shift_ = XKeysymToKeycode(dpy, XK_Shift_L);
    auto& shared = shared_keyboard();
    std::lock_guard g(shared.mutex);
    // Found once per process, found again when the server no longer has the keys as we left them
    // (another X server behind the same display name, or another program took them).
    if (!shared.scanned || !spares_match_server(shared.spares)) {
      shared.spares = find_spare_keys();
      shared.scanned = true;
    }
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
    auto& shared = shared_keyboard();
    std::lock_guard g(shared.mutex);
    NeutralModifiers neutral(display_.get());
    // Its round trips found out whether the server is still there, before the first key.
    if (lost()) return CoreError::system("the X display connection was lost");
    size_t i = 0;
    while (i < syms.size()) {
      std::vector<Stroke> chunk;
      auto r = plan_chunk(shared.spares, syms, i, chunk);
      if (!r) return r;
      for (const Stroke& s : chunk) tap(shared.spares, s);
    }
    if (lost()) return CoreError::system("the X display connection was lost");
    return {};
  }

  Result<void> press_return() override {
    auto& shared = shared_keyboard();
    std::lock_guard g(shared.mutex);
    NeutralModifiers neutral(display_.get());
    if (lost()) return CoreError::system("the X display connection was lost");
    KeyCode code = XKeysymToKeycode(display_.get(), XK_Return);
    if (code == 0) return CoreError::system("the keyboard map has no Return key");
    tap(shared.spares, {code, false});
    if (lost()) return CoreError::system("the X display connection was lost");
    return {};
  }

  bool lost() const override { return lost_.load(std::memory_order_acquire); }

 private:
  std::vector<SpareKey> find_spare_keys() {
    std::vector<SpareKey> out;
    Display* dpy = display_.get();
    int per_code = 0;
    int count = max_code_ - min_code_ + 1;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code_), count, &per_code);
    if (!map) return out;
    // From the top: low keycodes are the ones a real keyboard layout is most likely to fill later.
    for (int code = max_code_; code >= min_code_ && out.size() < 16; --code) {
      bool empty = true;
      for (int j = 0; j < per_code && empty; ++j) {
        if (map[(code - min_code_) * per_code + j] != NoSymbol) empty = false;
      }
      if (empty) out.push_back(SpareKey{static_cast<KeyCode>(code)});
    }
    XFree(map);
    return out;
  }

  bool spares_match_server(const std::vector<SpareKey>& spares) {
    Display* dpy = display_.get();
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1, &per_code);
    if (!map) return false;
    bool match = true;
    for (const auto& k : spares) {
      if (k.code < min_code_ || k.code > max_code_) {
        match = false;
        break;
      }
      const KeySym* syms = map + (k.code - min_code_) * per_code;
      if (k.sym != NoSymbol) {
        match = per_code > 0 && syms[0] == k.sym;  // later columns are the server's to fill
      } else {
        for (int j = 0; j < per_code && match; ++j) match = syms[j] == NoSymbol;
      }
    }
    XFree(map);
    return match;
  }

  // The key for a keysym on the current map; code 0 if absent.
  Stroke find_on_map(const std::vector<SpareKey>& spares, KeySym ks) {
    for (const auto& k : spares) {
      if (k.sym == ks) return {k.code, false};
    }
    Display* dpy = display_.get();
    // This connection's copy of the map is not refreshed when another typer reassigns a spare
    // key: spare keys are only ever looked up in the shared list above.
    KeyCode kc = XKeysymToKeycode(dpy, ks);
    for (const auto& k : spares) {
      if (k.code == kc) return {};
    }
    if (kc == 0) return {};
    if (XkbKeycodeToKeysym(dpy, kc, 0, 0) == ks) return {kc, false};
    if (XkbKeycodeToKeysym(dpy, kc, 0, 1) == ks && shift_ != 0) return {kc, true};
    return {};
  }

  // Plans the strokes for syms[i...] as far as the spare keys allow, assigns the spare keys the
  // chunk needs, and advances i past the chunk.
  Result<void> plan_chunk(std::vector<SpareKey>& spares, const std::vector<KeySym>& syms, size_t& i,
                          std::vector<Stroke>& chunk) {
    std::vector<bool> pinned(spares.size(), false);  // used by this chunk: not reassignable
    std::vector<std::pair<size_t, KeySym>> assign;
    for (; i < syms.size(); ++i) {
      KeySym ks = syms[i];
      Stroke s;
      bool found_pending = false;
      for (const auto& [idx, sym] : assign) {
        if (sym == ks) {
          s = {spares[idx].code, false};
          found_pending = true;
        }
      }
      if (!found_pending) {
        s = find_on_map(spares, ks);
        // A spare key about to be given another keysym in this chunk no longer types this one.
        for (const auto& [idx, sym] : assign) {
          if (s.code == spares[idx].code) s = {};
        }
      }
      if (s.code == 0) {
        // The least recently used spare key this chunk does not already need.
        size_t best = spares.size();
        for (size_t k = 0; k < spares.size(); ++k) {
          if (pinned[k]) continue;
          if (best == spares.size() || spares[k].last_used < spares[best].last_used) best = k;
        }
        if (best == spares.size()) {
          if (spares.empty()) return CoreError::system("no free keycode to type this character");
          break;  // every spare key is in use by this chunk: type it, then continue
        }
        pinned[best] = true;
        assign.emplace_back(best, ks);
        s = {spares[best].code, false};
      } else {
        for (size_t k = 0; k < spares.size(); ++k) {
          if (spares[k].code == s.code) pinned[k] = true;
        }
      }
      chunk.push_back(s);
    }
    if (assign.empty()) return {};
    Display* dpy = display_.get();
    auto now = Clock::now();
    Clock::duration wait{0};
    for (const auto& [idx, sym] : assign) {
      auto age = now - spares[idx].last_used;
      if (age < kRemapQuietTime) wait = std::max<Clock::duration>(wait, kRemapQuietTime - age);
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    for (const auto& [idx, sym] : assign) spares[idx].sym = sym;
    write_spare_keys(spares, assign);
    XSync(dpy, False);
    std::this_thread::sleep_for(kMappingSettleTime);
    // The same mapping once more. A client that already holds a keymap sometimes comes out of the
    // first change with its old one (the new keys type nothing, and other keys lose their text)
    // and reads the map right only on the next change: this one, which it meets before the keys.
    write_spare_keys(spares, assign);
    XSync(dpy, False);
    return {};
  }

  // Puts the assigned keysyms on the server with as few requests as possible (one per run of
  // adjacent spare keycodes), so clients refresh their keymap once per batch, not once per key.
  void write_spare_keys(const std::vector<SpareKey>& spares, const std::vector<std::pair<size_t, KeySym>>& assign) {
    std::map<int, KeySym> spare_syms;  // every spare key, by keycode, with what it carries now
    for (const auto& k : spares) spare_syms[k.code] = k.sym;
    std::vector<int> codes;
    for (const auto& [idx, sym] : assign) codes.push_back(spares[idx].code);
    std::sort(codes.begin(), codes.end());
    Display* dpy = display_.get();
    size_t i = 0;
    while (i < codes.size()) {
      int first = codes[i], last = codes[i];
      // Extend the run while every keycode up to the next assigned one is a spare key.
      while (i + 1 < codes.size()) {
        bool adjacent_spares = true;
        for (int c = last + 1; c <= codes[i + 1] && adjacent_spares; ++c) adjacent_spares = spare_syms.count(c) > 0;
        if (!adjacent_spares) break;
        last = codes[++i];
      }
      ++i;
      // The same keysym on both levels: Shift or Caps Lock held by the user changes nothing.
      std::vector<KeySym> syms;
      for (int c = first; c <= last; ++c) {
        syms.push_back(spare_syms[c]);
        syms.push_back(spare_syms[c]);
      }
      XChangeKeyboardMapping(dpy, first, 2, syms.data(), last - first + 1);
    }
  }

  void tap(std::vector<SpareKey>& spares, Stroke s) {
    Display* dpy = display_.get();
    if (s.shift) XTestFakeKeyEvent(dpy, shift_, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.code, False, CurrentTime);
    if (s.shift) XTestFakeKeyEvent(dpy, shift_, False, CurrentTime);
    XSync(dpy, False);
    for (auto& k : spares) {
      if (k.code == s.code) k.last_used = Clock::now();
    }
  }

  linux_x11::DisplayPtr display_;
  std::atomic<bool> lost_{false};
  int min_code_ = 8;
  int max_code_ = 255;
  KeyCode shift_ = 0;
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
