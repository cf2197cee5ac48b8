/*
 * Encodes test input packets in big-endian byte order. The header is the sequence number and then
 * a 64-bit millisecond timestamp written as a high and a low 32-bit word. One event follows, with
 * its kind code as its first byte and its fields after it in a fixed order. Floats are written as
 * their IEEE bit pattern through put32, and signed values as their two's-complement unsigned form.
 */
#include "support/input_packets.h"

#include <bit>

namespace zvr::test {

namespace {
// Most significant byte first: 0x1234 gives 0x12, then 0x34.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void putf(Bytes& b, float f) { put32(b, std::bit_cast<uint32_t>(f)); }
}  // namespace

Bytes input_packet(uint32_t seq, const Bytes& event, uint64_t timestamp_ms) {
  Bytes b;
  put32(b, seq);
  put32(b, static_cast<uint32_t>(timestamp_ms >> 32));
  put32(b, static_cast<uint32_t>(timestamp_ms));
  b.insert(b.end(), event.begin(), event.end());
  return b;
}

Bytes ev_mouse_move(float x, float y) {
  Bytes b{0x01};
  putf(b, x);
  putf(b, y);
  return b;
}

Bytes ev_mouse_button(bool down, uint8_t button, float x, float y) {
  Bytes b{static_cast<uint8_t>(down ? 0x02 : 0x03), button};
  putf(b, x);
  putf(b, y);
  return b;
}

Bytes ev_scroll(int16_t dx, int16_t dy) {
  Bytes b{0x04};
  put16(b, static_cast<uint16_t>(dx));
  put16(b, static_cast<uint16_t>(dy));
  return b;
}

Bytes ev_key(bool down, uint16_t vk, uint8_t modifiers) {
  Bytes b{static_cast<uint8_t>(down ? 0x05 : 0x06)};
  put16(b, vk);
  b.push_back(modifiers);
  return b;
}

Bytes ev_relative(float dx, float dy) {
  Bytes b{0x07};
  putf(b, dx);
  putf(b, dy);
  return b;
}

// The text event has no length field; its end is the end of the packet.
Bytes ev_text(std::string_view utf8) {
  Bytes b(1 + utf8.size());
  b[0] = 0x08;
  for (size_t i = 0; i < utf8.size(); ++i) b[i + 1] = static_cast<uint8_t>(utf8[i]);
  return b;
}

Bytes ev_pen(float x, float y, uint16_t pressure, int8_t tilt_x, int8_t tilt_y) {
  Bytes b{0x09};
  putf(b, x);
  putf(b, y);
  put16(b, pressure);
  b.push_back(static_cast<uint8_t>(tilt_x));
  b.push_back(static_cast<uint8_t>(tilt_y));
  return b;
}

Bytes ev_reset() { return {0xFF}; }

}  // namespace zvr::test
