// Builds input packets as the controller's page writes them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zvr::test {

using Bytes = std::vector<uint8_t>;

// 12-byte header (seq, timestamp, both big-endian) followed by the event.
Bytes input_packet(uint32_t seq, const Bytes& event, uint64_t timestamp_ms = 1765584000000ULL);

Bytes ev_mouse_move(float x, float y);
Bytes ev_mouse_button(bool down, uint8_t button, float x, float y);
Bytes ev_scroll(int16_t dx, int16_t dy);
Bytes ev_key(bool down, uint16_t vk, uint8_t modifiers = 0);
Bytes ev_relative(float dx, float dy);
Bytes ev_text(std::string_view utf8);
Bytes ev_pen(float x, float y, uint16_t pressure, int8_t tilt_x, int8_t tilt_y);
Bytes ev_reset();

}  // namespace zvr::test
