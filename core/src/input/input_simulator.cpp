#include "input/input_simulator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "util/utf8.h"

namespace zvr::input {

namespace {

uint64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// One axis of a normalised position in desktop pixels. 1.0 is the monitor's last pixel: the next
// pixel already belongs to the neighbouring monitor.
int32_t map_axis(double n, int32_t origin, uint32_t size) {
  if (size == 0) return origin;
  double v = std::floor(n * size);
  if (n <= 1.0 && v > size - 1.0) v = size - 1.0;
  v = std::clamp(v, -1e9, 1e9);  // unclamped pen positions may be far outside any monitor
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{origin} + static_cast<int64_t>(v), INT32_MIN, INT32_MAX));
}

os::PointerButton to_pointer_button(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return os::PointerButton::Left;
    case MouseButton::Right: return os::PointerButton::Right;
    case MouseButton::Middle: return os::PointerButton::Middle;
  }
  return os::PointerButton::Left;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Result<std::unique_ptr<os::KeyboardTyper>> no_typer() {
  return CoreError::system("no keyboard typer on this platform");
}

}  // namespace

InputOwner new_input_owner() {
  static std::atomic<InputOwner> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

InputSimulator::InputSimulator(BackendFactory backend, TyperFactory typer, InputSimulatorOptions options)
    : backend_factory_(std::move(backend)), typer_factory_(std::move(typer)), options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = wall_clock_ms;
  if (!options_.list_monitors) options_.list_monitors = os::list_monitors;
  if (!options_.streamed_monitor) options_.streamed_monitor = [] { return std::optional<video::MonitorRect>(); };
  if (!typer_factory_) typer_factory_ = no_typer;
}

InputSimulator::~InputSimulator() = default;

std::shared_ptr<InputSimulator> InputSimulator::shared() {
  // Never destroyed: at process exit the display may already be gone, and releasing keys on a
  // dead connection would end the process from inside Xlib.
  static auto* instance = new std::shared_ptr<InputSimulator>(
      std::make_shared<InputSimulator>([] { return os::InputBackend::create(); },
                                       [] { return os::KeyboardTyper::create(); }));
  return *instance;
}

Result<void> InputEvent::simulate() const { return InputSimulator::shared()->simulate(*this); }

InputSimulator::State InputSimulator::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void InputSimulator::release_all() {
  std::lock_guard lock(mutex_);
  state_.left_down = state_.right_down = false;
  forget_holds();
  if (backend_) backend_->release_all();
}

void InputSimulator::release_owner(InputOwner owner) {
  std::lock_guard lock(mutex_);
  auto it = holds_.find(owner);
  if (it == holds_.end()) return;
  Holds mine = std::move(it->second);
  holds_.erase(it);
  if (!backend_) return;
  for (uint16_t key : mine.keys) {
    if (!held_by_other(owner, key)) backend_->key(key, false);
  }
  for (os::PointerButton b : mine.buttons) {
    if (held_by_other(owner, b)) continue;
    if (b == os::PointerButton::Left) state_.left_down = false;
    if (b == os::PointerButton::Right) state_.right_down = false;
    backend_->release_button(b, std::nullopt, b == os::PointerButton::Left ? uint32_t(state_.click_state) : 1);
  }
}

bool InputSimulator::held_by_other(InputOwner owner, uint16_t key) const {
  for (const auto& [o, h] : holds_) {
    if (o != owner && h.keys.count(key)) return true;
  }
  return false;
}

bool InputSimulator::held_by_other(InputOwner owner, os::PointerButton button) const {
  for (const auto& [o, h] : holds_) {
    if (o != owner && h.buttons.count(button)) return true;
  }
  return false;
}

void InputSimulator::forget_holds() { holds_.clear(); }

Result<void> InputSimulator::ensure_backend() {
  if (backend_) return {};
  auto made = backend_factory_();
  if (!made) {
    // Once per distinct cause: without a display every pointer move would log again.
    if (made.error().message() != backend_failure_) {
      backend_failure_ = made.error().message();
      std::fprintf(stderr, "[input] no input backend: %s\n", backend_failure_.c_str());
    }
    return CoreError::system("無法建立 CGEventSource");
  }
  backend_failure_.clear();
  backend_ = std::move(*made);
  return {};
}

Result<void> InputSimulator::simulate(const InputEvent& event, InputOwner owner) {
  if (const auto* text = std::get_if<event::TextInput>(&event.kind)) {
    type_text(text->text);
    return {};
  }
  std::lock_guard lock(mutex_);
  // The second pass runs on a fresh connection when the first found its display gone (the X
  // server restarted): the event is applied once, on the display that exists now.
  for (int pass = 0; pass < 2; ++pass) {
    if (auto made = ensure_backend(); !made) return made;
    const State before = state_;
    const os::DesktopPoint click_before = last_click_;
    const uint64_t click_ms_before = last_click_ms_;
    auto done = apply(event, owner);
    if (!backend_->lost()) return done;
    std::fprintf(stderr, "[input] display connection lost; reconnecting\n");
    backend_.reset();
    // Nothing is held on a display that went away.
    forget_holds();
    state_ = before;
    state_.left_down = state_.right_down = false;
    last_click_ = click_before;
    last_click_ms_ = click_ms_before;
  }
  return CoreError::system("無法建立 CGEventSource");
}

Result<void> InputSimulator::apply(const InputEvent& event, InputOwner owner) {
  return std::visit(
      Overloaded{
          [&](const event::MouseMove& e) -> Result<void> {
            return move_to(e.x, e.y, "建立 macOS 滑鼠移動事件失敗");
          },
          [&](const event::MouseRelativeMove& e) -> Result<void> {
            if (!std::isfinite(e.dx) || !std::isfinite(e.dy)) return {};
            return move_to(state_.cursor_x + e.dx, state_.cursor_y + e.dy, "建立 macOS 滑鼠相對移動事件失敗");
          },
          [&](const event::MouseDown& e) { return button(e.button, e.x, e.y, true, owner); },
          [&](const event::MouseUp& e) { return button(e.button, e.x, e.y, false, owner); },
          [&](const event::MouseScroll& e) -> Result<void> {
            backend_->scroll(e.delta_x, e.delta_y);
            return {};
          },
          [&](const event::KeyDown& e) -> Result<void> {
            auto outcome = backend_->key(e.key_code, true);
            if (outcome == os::KeyOutcome::Failed) return CoreError::system("建立 macOS 鍵盤按下事件失敗");
            if (outcome == os::KeyOutcome::Posted) holds_[owner].keys.insert(e.key_code);
            return {};
          },
          [&](const event::KeyUp& e) -> Result<void> {
            // Up for everyone: the host has one keyboard.
            for (auto& [o, h] : holds_) h.keys.erase(e.key_code);
            if (backend_->key(e.key_code, false) == os::KeyOutcome::Failed) {
              return CoreError::system("建立 macOS 鍵盤放開事件失敗");
            }
            return {};
          },
          [&](const event::TextInput&) -> Result<void> { return {}; },  // typed outside this lock
          [&](const event::PenMove& e) -> Result<void> {
            if (!std::isfinite(e.x) || !std::isfinite(e.y)) return {};
            state_.cursor_x = e.x;
            state_.cursor_y = e.y;
            os::PenSample pen{e.pressure, e.tilt_x * 32767 / 90, e.tilt_y * 32767 / 90};
            auto drag = state_.left_down ? std::optional(os::PointerButton::Left) : std::nullopt;
            backend_->move_pointer(to_desktop(e.x, e.y, false), drag, &pen);
            return {};
          },
          [&](const event::ResetState&) -> Result<void> {
            state_.left_down = state_.right_down = false;
            forget_holds();
            // Released first: a pointer that cannot be located must not leave keys held.
            backend_->release_all();
            if (!backend_->pointer_position()) return CoreError::system("無法獲取當前滑鼠位置");
            return {};
          },
      },
      event.kind);
}

Result<void> InputSimulator::move_to(float x, float y, const char* failure) {
  if (!std::isfinite(x) || !std::isfinite(y)) return {};
  state_.cursor_x = clamp01(x);
  state_.cursor_y = clamp01(y);
  if (!backend_->move_pointer(to_desktop(state_.cursor_x, state_.cursor_y, false), dragging(), nullptr)) {
    return CoreError::system(failure);
  }
  return {};
}

Result<void> InputSimulator::button(MouseButton which, float x, float y, bool down, InputOwner owner) {
  // Without a usable position the button still acts, where the pointer is: a lost release would
  // leave the button held.
  std::optional<os::DesktopPoint> at;
  if (std::isfinite(x) && std::isfinite(y)) at = to_desktop(x, y, true);
  uint64_t count = 1;
  if (which == MouseButton::Left) {
    state_.left_down = down;
    if (down) {
      auto where = at ? at : backend_->pointer_position();
      count = count_click(where.value_or(last_click_));
      state_.click_state = count;
    } else {
      count = state_.click_state;
    }
  } else if (which == MouseButton::Right) {
    state_.right_down = down;
  }
  auto b = to_pointer_button(which);
  if (down) {
    holds_[owner].buttons.insert(b);
  } else {
    for (auto& [o, h] : holds_) h.buttons.erase(b);
  }
  bool ok = down ? backend_->press_button(b, at, static_cast<uint32_t>(count))
                 : backend_->release_button(b, at, static_cast<uint32_t>(count));
  if (!ok) return CoreError::system(down ? "建立 macOS 按鍵壓下事件失敗" : "建立 macOS 按鍵放開事件失敗");
  return {};
}

uint64_t InputSimulator::count_click(os::DesktopPoint p) {
  const uint64_t now = options_.now_ms();
  const uint64_t old_ms = last_click_ms_;
  const os::DesktopPoint old = last_click_;
  last_click_ms_ = now;
  last_click_ = p;
  const uint64_t elapsed = now > old_ms ? now - old_ms : 0;
  if (old_ms == 0 || elapsed > 500 || std::llabs(int64_t{p.x} - old.x) > 8 || std::llabs(int64_t{p.y} - old.y) > 8) {
    return 1;
  }
  return state_.click_state % 3 + 1;
}

void InputSimulator::type_text(const std::string& utf8) {
  std::lock_guard lock(typer_mutex_);
  std::string chunk;
  size_t units = 0;
  auto type_chunk = [&]() -> Result<void> {
    // A second try on a fresh connection when the display went away: the typer finds that out
    // before its first key, so nothing is typed twice.
    for (int pass = 0; pass < 2; ++pass) {
      if (!typer_) {
        auto made = typer_factory_();
        if (!made) return made.error();
        typer_ = std::move(*made);
      }
      auto r = typer_->type_text(chunk);
      if (!typer_->lost()) return r;
      typer_.reset();
    }
    return CoreError::system("cannot open the X display");
  };
  bool failed = false;
  auto flush = [&] {
    if (chunk.empty()) return;
    if (!failed) {
      if (auto r = type_chunk(); !r) {
        std::fprintf(stderr, "[input] text not typed: %s\n", r.error().display().c_str());
        // The rest of this text would land out of order or not at all.
        failed = true;
      }
    }
    chunk.clear();
    units = 0;
  };
  bool after_cr = false;
  util::for_each_code_point(utf8, [&](char32_t cp, std::string_view raw, bool valid) {
    // "\r\n" is one line end: one Return. A character no key can type (another control
    // character, a broken UTF-8 sequence) is left out alone; the text around it is still typed.
    const bool crlf = after_cr && cp == U'\n';
    after_cr = valid && cp == U'\r';
    if (crlf || !valid) return;
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    if (control && cp != U'\t' && cp != U'\r' && cp != U'\n') return;
    size_t n = cp >= 0x10000 ? 2 : 1;
    if (units + n > kTextChunkUnits) flush();
    chunk += raw;
    units += n;
  });
  flush();
}

video::MonitorRect InputSimulator::target() {
  if (auto streamed = options_.streamed_monitor(); streamed && streamed->width > 0 && streamed->height > 0) {
    return *streamed;
  }
  // Nothing captured yet: the primary monitor (first in the list).
  auto now = std::chrono::steady_clock::now();
  if (monitors_.empty() || !monitors_read_ || now - *monitors_read_ >= options_.monitor_refresh) {
    monitors_ = options_.list_monitors();
    monitors_read_ = now;
  }
  if (monitors_.empty()) return {};
  const os::MonitorInfo& m = monitors_.front();
  return {m.x, m.y, m.width, m.height};
}

os::DesktopPoint InputSimulator::to_desktop(double nx, double ny, bool clamp) {
  if (clamp) {
    nx = std::clamp(nx, 0.0, 1.0);
    ny = std::clamp(ny, 0.0, 1.0);
  }
  video::MonitorRect r = target();
  return {map_axis(nx, r.x, r.width), map_axis(ny, r.y, r.height)};
}

std::optional<os::PointerButton> InputSimulator::dragging() const {
  if (state_.left_down) return os::PointerButton::Left;
  if (state_.right_down) return os::PointerButton::Right;
  return std::nullopt;
}

}  // namespace zvr::input
