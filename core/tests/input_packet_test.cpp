/*
 * Checks SecureInputPacket::deserialize and verify on packets built by the test helpers, where
 * input_packet(seq, event, ts) wraps the event bytes in a header. One table pins the exact error
 * text of each malformed packet, and another test decodes one packet of every kind and checks its
 * fields. The replay window of verify(last) is traced case by case, and each kind's transient flag
 * is checked.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "input/input_event.h"
#include "support/input_packets.h"

namespace zvr::input {
namespace {

using test::Bytes;
using test::input_packet;

// `header` is a packet with no event bytes at all. Dropping its last byte gives a packet too short
// for the header itself.
TEST(InputPacket, EveryDecodingErrorHasItsText) {
  Bytes header = input_packet(7, {});
  struct Case {
    const char* what;
    Bytes bytes;  // a whole packet
    std::string text;
  };
  auto with = [&](Bytes event) { return input_packet(7, event); };
  // The cases cover the order of checks. Length is checked before the button, so a short MouseDown
  // with button 9 reports its length. Only buttons 1 to 3 pass. Type bytes 0x00, 0x0A and 0xFE are
  // unknown. Text needs at least one byte and must be valid UTF-8: overlong forms, surrogates, cut
  // sequences and values past U+10FFFF are all rejected.
  const std::vector<Case> cases = {
      {"11 bytes", Bytes(header.begin(), header.end() - 1), "安全輸入封包長度不足"},
      {"empty", {}, "安全輸入封包長度不足"},
      {"header only", header, "輸入事件封包長度為零"},
      {"type 0x00", with({0x00, 1, 2, 3}), "未知的輸入事件類型: 0x00"},
      {"type 0x0A", with({0x0A}), "未知的輸入事件類型: 0x0A"},
      {"type 0xFE", with({0xFE}), "未知的輸入事件類型: 0xFE"},
      {"short move", with({0x01, 0, 0, 0, 0, 0, 0, 0}), "MouseMove 封包長度不足"},
      {"short down, bad button", with({0x02, 9, 0, 0, 0, 0, 0, 0, 0}), "MouseDown 封包長度不足"},
      {"short up", with({0x03, 1, 0, 0, 0, 0, 0, 0, 0}), "MouseUp 封包長度不足"},
      {"down button 0", with({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "無效的滑鼠按鍵值"},
      {"down button 4", with({0x02, 4, 0, 0, 0, 0, 0, 0, 0, 0}), "無效的滑鼠按鍵值"},
      {"up button 255", with({0x03, 255, 0, 0, 0, 0, 0, 0, 0, 0}), "無效的滑鼠按鍵值"},
      {"short scroll", with({0x04, 0, 0, 0}), "MouseScroll 封包長度不足"},
      {"short key down", with({0x05, 0, 0x41}), "KeyDown 封包長度不足"},
      {"short key up", with({0x06, 0, 0x41}), "KeyUp 封包長度不足"},
      {"short relative", with({0x07, 0, 0, 0, 0, 0, 0, 0}), "MouseRelativeMove 封包長度不足"},
      {"text without text", with({0x08}), "TextInput 封包長度不足"},
      {"text C3 28", with({0x08, 0xC3, 0x28}), "TextInput 封包非有效 UTF-8"},
      {"text overlong slash", with({0x08, 'a', 0xC0, 0xAF}), "TextInput 封包非有效 UTF-8"},
      {"text surrogate", with({0x08, 0xED, 0xA0, 0x80}), "TextInput 封包非有效 UTF-8"},
      {"text cut emoji", with({0x08, 0xF0, 0x9F, 0x98}), "TextInput 封包非有效 UTF-8"},
      {"text past U+10FFFF", with({0x08, 0xF4, 0x90, 0x80, 0x80}), "TextInput 封包非有效 UTF-8"},
      {"short pen", with({0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "PenMove 封包長度不足"},
  };
  // Errors are compared whole, kind and text, through CoreError equality.
  for (const auto& c : cases) {
    auto r = SecureInputPacket::deserialize(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), CoreError::network(c.text)) << c.what;
  }
}

// Every decode uses sequence 0xA1B2C3D4 and a timestamp whose eight bytes all differ, so swapped
// or misplaced header bytes would show as a mismatch.
TEST(InputPacket, DecodesEveryKind) {
  const uint64_t ts = 0x0102030405060708ULL;
  auto decode = [&](const Bytes& event) {
    auto r = SecureInputPacket::deserialize(input_packet(0xA1B2C3D4, event, ts));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
    EXPECT_EQ(r->seq, 0xA1B2C3D4u);
    EXPECT_EQ(r->timestamp_ms, ts);
    return r->event.kind;
  };

  auto move = std::get<event::MouseMove>(decode(test::ev_mouse_move(0.25f, -1.5f)));
  EXPECT_EQ(move.x, 0.25f);
  EXPECT_EQ(move.y, -1.5f);

  // On the wire, button 3 is Middle and button 2 is Right.
  auto down = std::get<event::MouseDown>(decode(test::ev_mouse_button(true, 3, 1.0f, 0.0f)));
  EXPECT_EQ(down.button, MouseButton::Middle);
  EXPECT_EQ(down.x, 1.0f);
  auto up = std::get<event::MouseUp>(decode(test::ev_mouse_button(false, 2, 0.5f, 0.75f)));
  EXPECT_EQ(up.button, MouseButton::Right);
  EXPECT_EQ(up.y, 0.75f);

  // -32768, the smallest 16-bit signed value, decodes unchanged.
  auto scroll = std::get<event::MouseScroll>(decode(test::ev_scroll(-32768, 120)));
  EXPECT_EQ(scroll.delta_x, -32768);
  EXPECT_EQ(scroll.delta_y, 120);

  // Extra bytes after the fields are ignored.
  Bytes key = test::ev_key(true, 0x41, 0x09);
  // Two bytes appended after the key fields must not change the decoded event.
  key.insert(key.end(), {0xDE, 0xAD});
  auto kd = std::get<event::KeyDown>(decode(key));
  EXPECT_EQ(kd.key_code, 0x41);
  EXPECT_EQ(kd.modifiers, 0x09);
  EXPECT_EQ(std::get<event::KeyUp>(decode(test::ev_key(false, 0x0D))).key_code, 0x0D);

  auto rel = std::get<event::MouseRelativeMove>(decode(test::ev_relative(0.2f, -0.1f)));
  EXPECT_EQ(rel.dx, 0.2f);
  EXPECT_EQ(rel.dy, -0.1f);

  // Covers 2-, 3- and 4-byte UTF-8 sequences plus a control character, all returned byte for byte.
  EXPECT_EQ(std::get<event::TextInput>(decode(test::ev_text("héllo€😀\n"))).text, "héllo€😀\n");

  auto pen = std::get<event::PenMove>(decode(test::ev_pen(0.1f, 1.2f, 65535, 90, -45)));
  EXPECT_EQ(pen.y, 1.2f);
  EXPECT_EQ(pen.pressure, 65535);
  EXPECT_EQ(pen.tilt_x, 90);
  EXPECT_EQ(pen.tilt_y, -45);

  EXPECT_TRUE(std::holds_alternative<event::ResetState>(decode(test::ev_reset())));
  // Any event starting with 0xFF is a reset, and its trailing bytes are ignored.
  EXPECT_TRUE(std::holds_alternative<event::ResetState>(decode({0xFF, 1, 2})));

  // Floats are not checked while decoding.
  auto nan = std::get<event::MouseMove>(decode(test::ev_mouse_move(NAN, INFINITY)));
  // NaN and infinity pass through decoding unchanged.
  EXPECT_TRUE(std::isnan(nan.x));
  EXPECT_TRUE(std::isinf(nan.y));
}

// verify(last) accepts a sequence number above `last`, or one more than 256 below it. Equal values
// and drops of 1 to 256 are rejected. For example, with last 1000, 744 is 256 below and rejected,
// while 743 is 257 below and accepted. With last 0xFFFFFFFF, 0 is accepted because the drop is far
// more than 256.
TEST(InputPacket, ReplayWindow) {
  auto packet = [](uint32_t seq, Bytes event = test::ev_mouse_move(0, 0)) {
    return SecureInputPacket::deserialize(input_packet(seq, event)).value();
  };
  struct Case {
    uint32_t last, seq;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {1000, 1001, true},  {1000, 1000, false}, {1000, 999, false},       {1000, 744, false},
      {1000, 743, true},   {0, 0, false},       {0, 1, true},             {5, 0xFFFFFFFF, true},
      {0xFFFFFFFF, 0, true}, {0xFFFFFFFF, 0xFFFFFF00, false}, {0xFFFFFFFF, 0xFFFFFEFF, false},
      {0xFFFFFFFF, 0xFFFFFEFE, true},
  };
  for (const auto& c : cases) {
    auto r = packet(c.seq).verify(c.last);
    EXPECT_EQ(r.ok(), c.accepted) << c.seq << " after " << c.last;
  }
  // The rejection text carries both the received and the latest sequence numbers.
  auto rejected = packet(744).verify(1000);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), CoreError::network("重放攻擊防禦：序號未遞增或過期 (收到: 744, 當前最新: 1000)"));

  // A reset passes whatever its number.
  for (uint32_t seq : {0u, 5u, 1000u}) EXPECT_TRUE(packet(seq, test::ev_reset()).verify(1000).ok());
}

// Move, scroll, relative move and pen are transient; buttons, keys, text and reset are not.
TEST(InputPacket, StreamOfEachKind) {
  auto transient = [](Bytes event) {
    return SecureInputPacket::deserialize(input_packet(1, event)).value().event.is_transient();
  };
  EXPECT_TRUE(transient(test::ev_mouse_move(0, 0)));
  EXPECT_TRUE(transient(test::ev_scroll(0, 1)));
  EXPECT_TRUE(transient(test::ev_relative(0, 0)));
  EXPECT_TRUE(transient(test::ev_pen(0, 0, 0, 0, 0)));
  EXPECT_FALSE(transient(test::ev_mouse_button(true, 1, 0, 0)));
  EXPECT_FALSE(transient(test::ev_key(true, 0x41)));
  EXPECT_FALSE(transient(test::ev_text("a")));
  EXPECT_FALSE(transient(test::ev_reset()));
}

}  // namespace
}  // namespace zvr::input
