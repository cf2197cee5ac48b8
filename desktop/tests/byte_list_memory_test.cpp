// A large byte-list argument is decoded without a JSON tree: the heap grows by about the size of
// the bytes, not by a tree of 50 million numbers. Counted by allocation, so the figure is exact.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "command_args.h"
#include "support/heap_counter.h"

namespace zvr::desktop {
namespace {

TEST(ByteListMemory, FiftyMegabytesCostAboutTheirOwnSize) {
  constexpr size_t kSize = 50u * 1024 * 1024;
  std::vector<uint8_t> expected(kSize);
  std::mt19937 rng(7);
  for (auto& b : expected) b = static_cast<uint8_t>(rng());
  std::string text = "{\"name\":\"big.bin\",\"bytes\":[";
  text.reserve(kSize * 4 + 64);
  for (size_t i = 0; i < kSize; ++i) {
    if (i) text += ',';
    text += std::to_string(expected[i]);
  }
  text += "]}";

  size_t before = test::heap_mark();
  std::optional<std::vector<uint8_t>> bytes;
  {
    Arguments args("save_received_file", text, {"bytes"});
    auto name = args.text("name");
    bytes = args.bytes("bytes");
    ASSERT_TRUE(args.ok()) << args.error();
    EXPECT_EQ(name, "big.bin");
  }
  size_t growth = test::heap_peak() - before;
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == expected);
  EXPECT_LE(growth, 2 * kSize) << "peak heap growth " << growth << " bytes for a " << kSize << "-byte list";
  std::cout << "peak heap growth: " << growth << " bytes for " << kSize << " bytes (" << text.size()
            << " bytes of text)\n";
}

// Argument texts of hostile shapes up to 1 MiB: every top-level key repeated, repeats under a long
// key, many tiny values. Read or refused within a few megabytes of heap (repeats were once looked
// for by comparing each key with every earlier one, and every value took a tree node).
TEST(ArgumentsMemory, HostileShapesCostAFewMegabytes) {
  constexpr size_t kSize = 1024 * 1024;
  auto fill = [](std::string text, const std::string& close, auto member) {
    for (size_t i = 0; text.size() < kSize; ++i) {
      if (i) text += ',';
      text += member(i);
    }
    return text + close;
  };
  auto pair = [](size_t i) { return "\"k" + std::to_string(i) + "\":0,\"k" + std::to_string(i) + "\":0"; };
  const std::pair<const char*, std::string> cases[] = {
      {"every top-level key twice", fill("{", "}", pair)},
      {"repeats under a long key", fill("{\"" + std::string(100000, '/') + "\":{", "}}", pair)},
      {"distinct top-level keys", fill("{", "}", [](size_t i) {
         std::string member = "\"";
         member += std::to_string(i);
         member += "\":0";
         return member;
       })},
      {"tiny values outside a byte list", fill("{\"k0\":\"x\",\"list\":[", "]}", [](size_t) { return std::string("0"); })},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    size_t before = test::heap_mark();
    {
      Arguments args("fuzz", text, {"bytes"});
      (void)args.text("k0");
      (void)args.bytes("bytes");
      EXPECT_FALSE(args.ok());
    }
    size_t growth = test::heap_peak() - before;
    EXPECT_LE(growth, 4u * 1024 * 1024) << growth << " bytes for " << text.size();
  }
  Arguments many("fuzz", cases[3].second);
  (void)many.text("k0");
  EXPECT_NE(many.error().find("more than 4096 values"), std::string::npos) << many.error();
}

}  // namespace
}  // namespace zvr::desktop
