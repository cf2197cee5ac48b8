// Applies decoded input events to the host: the pointer mapped onto the target monitor, buttons
// with click counting, wheel, keys, text and pen, through the platform's input backend.
//
// The state (last pointer position, held buttons, last left press) is shared by every caller of
// one simulator; calls are serialised by an internal lock and may come from any thread. The
// backend and the typer are created at first use and again after a failed attempt, so a display
// that appears later is picked up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "input/input_event.h"
#include "os/input_backend.h"
#include "os/keyboard_typer.h"
#include "os/monitors.h"

namespace zvr::input {

// Text is typed in chunks of at most this many UTF-16 units; a surrogate pair is never split.
inline constexpr size_t kTextChunkUnits = 20;

struct InputSimulatorOptions {
  // Where normalised positions land; read again at most once per `monitor_refresh`.
  std::function<std::vector<os::MonitorInfo>()> list_monitors = os::list_monitors;
  std::chrono::milliseconds monitor_refresh{2000};
  // Wall-clock milliseconds since the Unix epoch, for click counting.
  std::function<uint64_t()> now_ms;
};

class InputSimulator {
 public:
  using BackendFactory = std::function<Result<std::unique_ptr<os::InputBackend>>()>;
  using TyperFactory = std::function<Result<std::unique_ptr<os::KeyboardTyper>>()>;

  InputSimulator(BackendFactory backend, TyperFactory typer, InputSimulatorOptions options = {});
  ~InputSimulator();
  InputSimulator(const InputSimulator&) = delete;
  InputSimulator& operator=(const InputSimulator&) = delete;

  // The process-wide simulator on the platform's backend and typer, shared by every session and
  // by the page command.
  static std::shared_ptr<InputSimulator> shared();

  // Applies one event. `monitor_index` (an index into os::list_monitors()) selects the target
  // monitor and is remembered for later calls without one; an index past the list, or none ever
  // given, means the primary monitor. Failures are SystemError with the texts the page shows.
  Result<void> simulate(const InputEvent& event, std::optional<uint32_t> monitor_index = std::nullopt);

  // Releases every key and button pressed through this simulator. For the end of a session and
  // the close of an input channel: a key left down keeps auto-repeating on the host.
  void release_all();

  struct State {
    float cursor_x = 0, cursor_y = 0;  // last normalised position, the base of relative moves
    bool left_down = false, right_down = false;
    uint64_t click_state = 1;  // click count of the last left press
  };
  State state() const;

 private:
  struct Rect {
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
  };

  Result<void> apply(const InputEvent& event);
  Result<void> move_to(float x, float y, const char* failure);
  Result<void> button(MouseButton button, float x, float y, bool down);
  uint64_t count_click(os::DesktopPoint p);
  void type_text(const std::string& utf8);
  Rect target();
  os::DesktopPoint to_desktop(double nx, double ny, bool clamp);
  std::optional<os::PointerButton> dragging() const;

  BackendFactory backend_factory_;
  TyperFactory typer_factory_;
  InputSimulatorOptions options_;

  mutable std::mutex mutex_;
  std::unique_ptr<os::InputBackend> backend_;
  std::string backend_failure_;  // last logged reason the backend could not be made
  std::unique_ptr<os::KeyboardTyper> typer_;
  std::vector<os::MonitorInfo> monitors_;
  std::optional<std::chrono::steady_clock::time_point> monitors_read_;
  std::optional<uint32_t> monitor_index_;
  State state_;
  os::DesktopPoint last_click_{};
  uint64_t last_click_ms_ = 0;  // 0: no press yet
};

}  // namespace zvr::input
