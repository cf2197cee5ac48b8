// The controller's input packets: a 12-byte big-endian header (sequence number, sender time) and
// one event. Decoding is strict and pure; the replay check stores nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core_error.h"

namespace zvr::input {

enum class MouseButton : uint8_t { Left = 1, Right = 2, Middle = 3 };

// Positions are fractions of the target monitor: (0, 0) top-left, (1, 1) bottom-right.
namespace event {
struct MouseMove { float x = 0, y = 0; };
struct MouseDown { MouseButton button = MouseButton::Left; float x = 0, y = 0; };
struct MouseUp { MouseButton button = MouseButton::Left; float x = 0, y = 0; };
// Wheel deltas in pixels as the page sends them: the browser's deltas negated, so a positive
// delta_y scrolls up and a positive delta_x scrolls left.
struct MouseScroll { int16_t delta_x = 0, delta_y = 0; };
// key_code is a Windows-style virtual-key code; modifiers (bit 0 Shift, 1 Control, 2 Alt, 3 Meta)
// is carried but unused: modifier state follows the modifier keys' own events.
struct KeyDown { uint16_t key_code = 0; uint8_t modifiers = 0; };
struct KeyUp { uint16_t key_code = 0; uint8_t modifiers = 0; };
struct MouseRelativeMove { float dx = 0, dy = 0; };
struct TextInput { std::string text; };  // valid UTF-8
// Tilts in degrees; pressure 0..65535.
struct PenMove { float x = 0, y = 0; uint16_t pressure = 0; int8_t tilt_x = 0, tilt_y = 0; };
struct ResetState {};
}  // namespace event

struct InputEvent {
  using Kind = std::variant<event::MouseMove, event::MouseDown, event::MouseUp, event::MouseScroll,
                            event::KeyDown, event::KeyUp, event::MouseRelativeMove, event::TextInput,
                            event::PenMove, event::ResetState>;
  Kind kind;

  // `bytes` starts at the event's type byte. Bytes after the listed fields are ignored.
  static Result<InputEvent> deserialize(std::span<const uint8_t> bytes);

  // Applies the event on the host through the process-wide simulator (input_simulator.h).
  Result<void> simulate() const;

  bool is_reset() const { return std::holds_alternative<event::ResetState>(kind); }
  // The stream the sender numbers this event in: pointer motion, wheel and pen are transient,
  // everything else is reliable.
  bool is_transient() const;
};

struct SecureInputPacket {
  uint32_t seq = 0;
  uint64_t timestamp_ms = 0;  // decoded, never used
  InputEvent event;

  static Result<SecureInputPacket> deserialize(std::span<const uint8_t> bytes);

  // Accepts a reset always, a higher number, or one more than 256 below `last_seq` (the sender
  // restarted its counter). The caller stores `seq` when it accepts the packet.
  Result<void> verify(uint32_t last_seq) const;
};

inline constexpr size_t kInputHeaderSize = 12;

}  // namespace zvr::input
