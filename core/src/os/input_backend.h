// Synthetic pointer, wheel and key events on the host, as if a local user made them.
// Positions are desktop pixels, the coordinate space of list_monitors().
//
// A backend is not thread-safe: one owner calls it (InputSimulator serialises its calls).
// It remembers every key and button it pressed and not yet released, so that release_all()
// can lift them all: a key left down keeps auto-repeating on the host. A key is released with the
// key it was pressed with, even if the keyboard map changed in between.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core_error.h"

namespace zvr::os {

enum class PointerButton : uint8_t { Left, Right, Middle };

struct DesktopPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// A pen sample; tilts are scaled so that 90 degrees is 32767.
struct PenSample {
  uint16_t pressure = 0;
  int32_t tilt_x = 0;
  int32_t tilt_y = 0;
};

enum class KeyOutcome { Posted, Unmapped, Failed };

class InputBackend {
 public:
  virtual ~InputBackend() = default;

  // `dragging`: the button held during the move, for platforms whose move events name it.
  // `pen`: set for pen samples; a platform without pen events treats them as pointer motion.
  virtual bool move_pointer(DesktopPoint to, std::optional<PointerButton> dragging, const PenSample* pen) = 0;
  // Without `at` the button acts where the pointer is. `click_count` (1..3) is for platforms whose
  // events carry it; others let the applications count.
  virtual bool press_button(PointerButton button, std::optional<DesktopPoint> at, uint32_t click_count) = 0;
  virtual bool release_button(PointerButton button, std::optional<DesktopPoint> at, uint32_t click_count) = 0;
  // Wheel in pixels: positive delta_y scrolls up, positive delta_x scrolls left.
  virtual bool scroll(int16_t delta_x, int16_t delta_y) = 0;
  // `virtual_key` is a Windows-style virtual-key code; codes the backend cannot map are not posted.
  virtual KeyOutcome key(uint16_t virtual_key, bool down) = 0;
  virtual std::optional<DesktopPoint> pointer_position() = 0;
  // Releases every key and button this backend pressed and has not released since.
  virtual void release_all() = 0;
  // The connection to the display went away (the display server restarted or ended): nothing
  // posted since reached it, and the backend is of no further use. A new one may connect.
  virtual bool lost() const { return false; }

  // The platform's backend (XTest on Linux); an error when there is no display or no XTest.
  static Result<std::unique_ptr<InputBackend>> create();
};

}  // namespace zvr::os
