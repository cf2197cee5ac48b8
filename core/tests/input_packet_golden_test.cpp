// The packets the page writes (tests/fixtures/input_packets.json, also read by the page's writer
// test) decode to the events the page meant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "input/input_event.h"

namespace zvr::input {
namespace {

// Reads the fixture from the directory named by ZVR_SOURCE_DIR, or from the working directory when
// that variable is unset. The whole file is read into one string before it is parsed.
nlohmann::json load_golden() {
  const char* dir = std::getenv("ZVR_SOURCE_DIR");
  std::ifstream f(std::string(dir ? dir : ".") + "/tests/fixtures/input_packets.json");
  EXPECT_TRUE(f.good()) << "tests/fixtures/input_packets.json not found (ZVR_SOURCE_DIR)";
  std::stringstream s;
  s << f.rdbuf();
  return nlohmann::json::parse(s.str());
}

// Turns each pair of hex digits into one byte. The `i + 1 < size` bound drops an odd trailing
// digit, so "0a1" yields {0x0A}.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each expected value as the f32 the page wrote.
float f32(const nlohmann::json& v) { return static_cast<float>(v.get<double>()); }

// Dispatches on whichever alternative was decoded. Each branch first asserts that the fixture's
// "kind" names that same alternative, then compares its fields. Floats are compared exactly after
// narrowing the JSON double to f32, so a value the page wrote as f32 must come back bit for bit.
void expect_event(const InputEvent& got, const nlohmann::json& want, const std::string& name) {
  const std::string kind = want.at("kind");
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::MouseMove>) {
          ASSERT_EQ(kind, "MouseMove") << name;
          EXPECT_EQ(e.x, f32(want["x"])) << name;
          EXPECT_EQ(e.y, f32(want["y"])) << name;
        } else if constexpr (std::is_same_v<T, event::MouseDown> || std::is_same_v<T, event::MouseUp>) {
          ASSERT_EQ(kind, (std::is_same_v<T, event::MouseDown> ? "MouseDown" : "MouseUp")) << name;
          // The fixture holds the button as the number carried on the wire, so the enum is
          // compared by its integer value.
          EXPECT_EQ(static_cast<int>(e.button), want["button"].get<int>()) << name;
          EXPECT_EQ(e.x, f32(want["x"])) << name;
          EXPECT_EQ(e.y, f32(want["y"])) << name;
        } else if constexpr (std::is_same_v<T, event::MouseScroll>) {
          ASSERT_EQ(kind, "MouseScroll") << name;
          EXPECT_EQ(e.delta_x, want["delta_x"].get<int>()) << name;
          EXPECT_EQ(e.delta_y, want["delta_y"].get<int>()) << name;
        } else if constexpr (std::is_same_v<T, event::KeyDown> || std::is_same_v<T, event::KeyUp>) {
          ASSERT_EQ(kind, (std::is_same_v<T, event::KeyDown> ? "KeyDown" : "KeyUp")) << name;
          EXPECT_EQ(e.key_code, want["key_code"].get<int>()) << name;
          EXPECT_EQ(e.modifiers, want["modifiers"].get<int>()) << name;
        } else if constexpr (std::is_same_v<T, event::MouseRelativeMove>) {
          ASSERT_EQ(kind, "MouseRelativeMove") << name;
          EXPECT_EQ(e.dx, f32(want["dx"])) << name;
          EXPECT_EQ(e.dy, f32(want["dy"])) << name;
        } else if constexpr (std::is_same_v<T, event::TextInput>) {
          ASSERT_EQ(kind, "TextInput") << name;
          EXPECT_EQ(e.text, want["text"].get<std::string>()) << name;
        } else if constexpr (std::is_same_v<T, event::PenMove>) {
          ASSERT_EQ(kind, "PenMove") << name;
          EXPECT_EQ(e.x, f32(want["x"])) << name;
          EXPECT_EQ(e.y, f32(want["y"])) << name;
          EXPECT_EQ(e.pressure, want["pressure"].get<int>()) << name;
          EXPECT_EQ(e.tilt_x, want["tilt_x"].get<int>()) << name;
          EXPECT_EQ(e.tilt_y, want["tilt_y"].get<int>()) << name;
        } else {
          // Every alternative not named above lands here and must be a reset. A new event kind
          // added to the variant would fail here until it gets its own branch.
          ASSERT_EQ(kind, "ResetState") << name;
        }
      },
      got.kind);
}

// For each fixture packet, decodes the hex and checks the header's sequence number and timestamp.
// It then checks the transient flag against the writer's type byte and the event's fields. An
// empty packet list fails rather than passing with nothing checked.
TEST(InputPacketGolden, EveryPagePacketDecodesToTheEventItWasWrittenFor) {
  const auto golden = load_golden();
  const auto& packets = golden.at("packets");
  ASSERT_FALSE(packets.empty());
  for (const auto& g : packets) {
    const std::string name = g.at("name");
    auto bytes = from_hex(g.at("hex"));
    auto p = SecureInputPacket::deserialize(bytes);
    ASSERT_TRUE(p) << name << ": " << p.error().message();
    EXPECT_EQ(p->seq, g.at("seq").get<uint32_t>()) << name;
    EXPECT_EQ(p->timestamp_ms, g.at("timestamp_ms").get<uint64_t>()) << name;
    // The page numbers pointer motion, wheel and pen in a counter of their own.
    const int type = g.at("writer").at("type").get<int>();
    // Types 0x01, 0x04, 0x07 and 0x09 are move, scroll, relative move and pen, the same four kinds
    // StreamOfEachKind in the packet tests finds transient; every other type must not be.
    EXPECT_EQ(p->event.is_transient(), type == 0x01 || type == 0x04 || type == 0x07 || type == 0x09) << name;
    expect_event(p->event, g.at("event"), name);
  }
}

}  // namespace
}  // namespace zvr::input
