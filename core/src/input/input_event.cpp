/*
 * Turns the controller's binary input packets into typed events and checks their sequence numbers.
 * The type byte selects a table entry with a name and a minimum length. `deserialize` checks that
 * length first, then reads big-endian fields at fixed offsets. `SecureInputPacket` splits off the
 * 12-byte header and decodes the rest as one event.
 */
#include "input/input_event.h"

#include <bit>
#include <cstdio>

#include "util/utf8.h"

namespace zvr::input {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
// The float's bits arrive big-endian and are reinterpreted unchanged, so NaN and infinity pass
// through decoding.
float bef32(const uint8_t* p) { return std::bit_cast<float>(be32(p)); }
int16_t bei16(const uint8_t* p) { return static_cast<int16_t>(be16(p)); }

struct TypeInfo {
  const char* name;
  // For example, MouseMove's 9 is the type byte plus two 4-byte floats, and PenMove's 13 is 1 + 4
  // + 4 + 2 + 1 + 1.
  size_t minimum;  // counted from the type byte
};

const TypeInfo* type_info(uint8_t type) {
  static constexpr TypeInfo kTypes[] = {
      {"MouseMove", 9}, {"MouseDown", 10},        {"MouseUp", 10},   {"MouseScroll", 5}, {"KeyDown", 4},
      {"KeyUp", 4},     {"MouseRelativeMove", 9}, {"TextInput", 2},  {"PenMove", 13},
  };
  static constexpr TypeInfo kReset{"ResetState", 1};
  // Types 0x01..0x09 index the table at type - 1, so 0x05 gives kTypes[4], KeyDown. Any other byte
  // except 0xFF is unknown.
  if (type >= 0x01 && type <= 0x09) return &kTypes[type - 1];
  if (type == 0xFF) return &kReset;
  return nullptr;
}

Result<MouseButton> read_button(uint8_t b) {
  // Only 1..3 are accepted, the values of MouseButton's enumerators.
  if (b < 1 || b > 3) return CoreError::network("無效的滑鼠按鍵值");
  return static_cast<MouseButton>(b);
}

}  // namespace

Result<InputEvent> InputEvent::deserialize(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return CoreError::network("輸入事件封包長度為零");
  const uint8_t type = bytes[0];
  const TypeInfo* info = type_info(type);
  if (!info) {
    // Two hex digits plus the terminating NUL.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", type);
    return CoreError::network(std::string("未知的輸入事件類型: 0x") + hex);
  }
  // Because this check comes before any read, every fixed offset in the switch below is in bounds.
  if (bytes.size() < info->minimum) return CoreError::network(std::string(info->name) + " 封包長度不足");
  const uint8_t* p = bytes.data();
  switch (type) {
    case 0x01: return InputEvent{event::MouseMove{bef32(p + 1), bef32(p + 5)}};
    case 0x02:
    case 0x03: {
      auto button = read_button(p[1]);
      if (!button) return button.error();
      if (type == 0x02) return InputEvent{event::MouseDown{*button, bef32(p + 2), bef32(p + 6)}};
      return InputEvent{event::MouseUp{*button, bef32(p + 2), bef32(p + 6)}};
    }
    case 0x04: return InputEvent{event::MouseScroll{bei16(p + 1), bei16(p + 3)}};
    case 0x05: return InputEvent{event::KeyDown{be16(p + 1), p[3]}};
    case 0x06: return InputEvent{event::KeyUp{be16(p + 1), p[3]}};
    case 0x07: return InputEvent{event::MouseRelativeMove{bef32(p + 1), bef32(p + 5)}};
    case 0x08: {
      // The text is every byte after the type byte, with no length prefix. The minimum of 2
      // guarantees at least one byte.
      std::string_view text(reinterpret_cast<const char*>(p + 1), bytes.size() - 1);
      if (!util::is_valid_utf8(text)) return CoreError::network("TextInput 封包非有效 UTF-8");
      return InputEvent{event::TextInput{std::string(text)}};
    }
    case 0x09:
      return InputEvent{event::PenMove{bef32(p + 1), bef32(p + 5), be16(p + 9), static_cast<int8_t>(p[11]),
                                       static_cast<int8_t>(p[12])}};
    // Only 0xFF reaches here, since type_info rejected every other unlisted type.
    default: return InputEvent{event::ResetState{}};
  }
}

bool InputEvent::is_transient() const {
  return std::holds_alternative<event::MouseMove>(kind) || std::holds_alternative<event::MouseScroll>(kind) ||
         std::holds_alternative<event::MouseRelativeMove>(kind) || std::holds_alternative<event::PenMove>(kind);
}

Result<SecureInputPacket> SecureInputPacket::deserialize(std::span<const uint8_t> bytes) {
  if (bytes.size() < kInputHeaderSize) return CoreError::network("安全輸入封包長度不足");
  auto event = InputEvent::deserialize(bytes.subspan(kInputHeaderSize));
  if (!event) return event.error();
  // The sequence number is in bytes 0..3 and the time in bytes 4..11.
  return SecureInputPacket{be32(bytes.data()), be64(bytes.data() + 4), std::move(*event)};
}

Result<void> SecureInputPacket::verify(uint32_t last_seq) const {
  // Unsigned difference: with last_seq 1000, seq 700 passes (300 > 256), while 900 (100) and a
  // duplicate 1000 (0) are refused.
  if (event.is_reset() || seq > last_seq || last_seq - seq > 256) return {};
  return CoreError::network("重放攻擊防禦：序號未遞增或過期 (收到: " + std::to_string(seq) +
                            ", 當前最新: " + std::to_string(last_seq) + ")");
}

}  // namespace zvr::input
