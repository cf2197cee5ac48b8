// Applies decoded input events to the host: the pointer mapped onto the streamed monitor, buttons
// with click counting, wheel, keys, text and pen, through the platform's input backend.
//
// The state (last pointer position, held buttons, last left press, who holds which key) is shared
// by every caller of one simulator; calls are serialised by an internal lock and may come from any
// thread, but they block (text for seconds): the session's handlers go through InputQueue, which
// owns the calls. Text is typed under a lock of its own, so pointer events can be applied while a
// text is being typed.
//
// The backend and the typer are created at first use, and again when the display connection was
// lost (the X server restarted) or could not be made: a display that appears later is picked up,
// and an event is never reported as applied when it went to a dead connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_error.h"
#include "input/input_event.h"
#include "os/input_backend.h"
#include "os/keyboard_typer.h"
#include "os/monitors.h"
#include "video/target_monitor.h"

namespace zvr::input {

// Text is typed in chunks of at most this many UTF-16 units; a surrogate pair is never split.
inline constexpr size_t kTextChunkUnits = 20;

// Who pressed a key or button: one per input channel and one for the page command. Closing an
// input channel releases only what its owner still holds.
using InputOwner = uint64_t;
inline constexpr InputOwner kNoOwner = 0;
InputOwner new_input_owner();

struct InputSimulatorOptions {
  // The rectangle the capture streams (nullopt before any capture): positions land there.
  std::function<std::optional<video::MonitorRect>()> streamed_monitor = video::target_monitor;
  // Before any capture: the primary monitor, read again at most once per `monitor_refresh`.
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

  // Applies one event for `owner`. Failures are SystemError with the texts the page shows.
  Result<void> simulate(const InputEvent& event, InputOwner owner = kNoOwner);

  // Types a text (TextInput), chunk by chunk: "\r\n" as one Return, without the control
  // characters other than Tab, CR and LF and without broken UTF-8 sequences. Blocks for as long as the typing takes; runs beside
  // pointer events. A text that cannot be typed is logged, as the controller expects no answer.
  void type_text(const std::string& utf8);

  // Releases what `owner` pressed and no other owner holds, and forgets the owner.
  void release_owner(InputOwner owner);

  // Releases every key and button pressed through this simulator.
  void release_all();

  struct State {
    float cursor_x = 0, cursor_y = 0;  // last normalised position, the base of relative moves
    bool left_down = false, right_down = false;
    uint64_t click_state = 1;  // click count of the last left press
  };
  State state() const;

 private:
  struct Holds {
    std::set<uint16_t> keys;  // virtual-key codes
    std::set<os::PointerButton> buttons;
  };

  Result<void> ensure_backend();
  Result<void> apply(const InputEvent& event, InputOwner owner);
  Result<void> move_to(float x, float y, const char* failure);
  Result<void> button(MouseButton button, float x, float y, bool down, InputOwner owner);
  uint64_t count_click(os::DesktopPoint p);
  bool held_by_other(InputOwner owner, uint16_t key) const;
  bool held_by_other(InputOwner owner, os::PointerButton button) const;
  void forget_holds();
  video::MonitorRect target();
  os::DesktopPoint to_desktop(double nx, double ny, bool clamp);
  std::optional<os::PointerButton> dragging() const;

  BackendFactory backend_factory_;
  TyperFactory typer_factory_;
  InputSimulatorOptions options_;

  mutable std::mutex mutex_;
  std::unique_ptr<os::InputBackend> backend_;
  std::string backend_failure_;  // last logged reason the backend could not be made
  std::vector<os::MonitorInfo> monitors_;
  std::optional<std::chrono::steady_clock::time_point> monitors_read_;
  State state_;
  os::DesktopPoint last_click_{};
  uint64_t last_click_ms_ = 0;  // 0: no press yet
  std::map<InputOwner, Holds> holds_;

  std::mutex typer_mutex_;  // texts one at a time, never under `mutex_`
  std::unique_ptr<os::KeyboardTyper> typer_;
};

}  // namespace zvr::input
