// Hostile JSON shapes, up to the signaling client's 1 MiB message cap, through the readers that
// meet outside JSON (signaling frames, data-channel control messages, file-transfer control
// messages, the strict reader): each is read or refused within a few megabytes of heap, whatever
// its shape. Counted by allocation, so the figure is exact and independent of the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "file_transfer/protocol.h"
#include "session/control_message.h"
#include "signaling/signaling_messages.h"
#include "util/json.h"
#include "support/heap_counter.h"

namespace zvr {
namespace {

constexpr size_t kCap = 1024 * 1024;
constexpr size_t kFewMegabytes = 4 * 1024 * 1024;

// `head` then members made by `member(i)` until the text is about `size` bytes, then `tail`.
template <class Member>
std::string fill(std::string head, Member member, const std::string& tail, size_t size) {
  std::string out = std::move(head);
  out.reserve(size + 1024);
  for (size_t i = 0; out.size() + tail.size() < size; ++i) {
    if (i) out += ',';
    out += member(i);
  }
  return out + tail;
}

std::string repeated_pair(size_t i) {
  std::string k = "\"x" + std::to_string(i) + "\":0";
  return k + "," + k;
}

struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> shapes() {
  const std::string offer = R"({"type":"offer","source":"111111111","pin":"p","sdp":"s",)";
  const std::string long_key(100000, 'k');
  std::string slash_key;
  while (slash_key.size() < 100000) slash_key += "a/~";
  std::vector<Shape> out;
  out.push_back({"repeated keys under a long key",
                 fill(offer + "\"" + long_key + "\":{", repeated_pair, "}}", kCap)});
  out.push_back({"repeated keys under a key of '/' and '~'",
                 fill(offer + "\"" + slash_key + "\":{", repeated_pair, "}}", kCap)});
  out.push_back({"objects with a repeat each under a long key",
                 fill(offer + "\"" + long_key + "\":[", [](size_t) { return std::string(R"({"a":0,"a":0})"); },
                      "]}", kCap)});
  // Sixty levels, each holding repeats and a long key on the way down.
  std::string deep = offer.substr(0, offer.size() - 1);
  for (int level = 0; level < 60; ++level)
    deep = fill(deep + ",\"" + std::string(2000, static_cast<char>('a' + level % 26)) + "\":{",
                repeated_pair, "", deep.size() + kCap / 64);
  deep += std::string(61, '}');
  out.push_back({"repeats at every level of a deep text", std::move(deep)});
  out.push_back({"the known keys repeated",
                 fill("{", [](size_t) { return std::string(R"("type":"offer","pin":"p","source":"1")"); }, "}", kCap)});
  out.push_back({"one huge object of distinct keys",
                 fill(offer, [](size_t i) { return "\"" + std::to_string(i) + "\":0"; }, "}", kCap)});
  // Many tiny values: each would cost a tree node many times its two bytes of text.
  out.push_back({"an array of tiny values", fill(offer + "\"a\":[", [](size_t) { return std::string("0"); }, "]}", kCap)});
  out.push_back({"an array of empty objects and strings",
                 fill(offer + "\"a\":[", [](size_t i) { return std::string(i % 2 ? "{}" : "\"\""); }, "]}", kCap)});
  return out;
}

TEST(JsonHostileShapes, EveryReaderReadsOrRefusesWithinAFewMegabytes) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    ASSERT_LE(s.text.size(), kCap + 4096);
    struct Reader {
      const char* name;
      std::function<void()> run;
    };
    const Reader readers[] = {
        {"signaling", [&] { (void)IncomingMessage::read(s.text); }},
        {"strict reader", [&] {
           auto doc = json::parse(s.text);
           if (!doc) return;  // refused
           json::ObjectReader r(*doc);
           (void)r.text("type");
           (void)r.optional_text("sessionId");
         }},
        // Its own cap refuses most of these before parsing; the slice under the cap is parsed.
        {"control message", [&] { (void)decode_control_message(s.text); }},
        {"control message under its cap",
         [&] { (void)decode_control_message(std::string_view(s.text).substr(0, kMaxDataChannelMessage)); }},
        {"file-transfer control message", [&] { (void)file_transfer::parse_control_message(s.text); }},
        {"any reader at its default bound", [&] { (void)json::parse(s.text); }},
    };
    for (const Reader& r : readers) {
      SCOPED_TRACE(r.name);
      size_t before = test::heap_mark();
      auto start = std::chrono::steady_clock::now();
      r.run();
      auto took = std::chrono::steady_clock::now() - start;
      size_t growth = test::heap_peak() - before;
      EXPECT_EQ(test::heap_live(), before) << "memory kept after reading";
      // A tree of every value once cost up to 19 MB here, and a path per repeated key gigabytes for
      // a quarter of this size.
      EXPECT_LE(growth, kFewMegabytes) << growth << " bytes for " << s.text.size();
      std::cout << s.name << " / " << r.name << ": " << s.text.size() << " bytes, peak heap growth " << growth
                << ", " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
  }
}

// The value bound refuses while reading, with its own words; a message at the bound is read.
TEST(JsonHostileShapes, MoreValuesThanTheReaderAllowsAreRefusedByName) {
  auto values = [](size_t n) {
    std::string a = R"({"type":"offer","source":"1","pin":"p","sdp":"s","a":[)";
    for (size_t i = 0; i + 6 < n; ++i) a += i ? ",0" : "0";  // the object, its four fields and the array
    return a + "]}";
  };
  EXPECT_TRUE(IncomingMessage::read(values(json::kMaxMessageValues)));
  auto over = IncomingMessage::read(values(json::kMaxMessageValues + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "more than 256 values");
  EXPECT_TRUE(decode_control_message(values(json::kMaxMessageValues)));
  EXPECT_FALSE(decode_control_message(values(json::kMaxMessageValues + 1)));
  std::string error;
  EXPECT_TRUE(json::parse(values(json::kMaxValues)));
  EXPECT_FALSE(json::parse(values(json::kMaxValues + 1), &error));
  EXPECT_EQ(error, "more than 4096 values");
}

TEST(JsonHostileShapes, RepeatedKeysAreStillFoundAndRefused) {
  const std::string long_key(200000, '/');
  auto offer = IncomingMessage::read(R"({"type":"offer","source":"1","pin":"a","sdp":"s",")" + long_key +
                                     R"(":{"pin":1,"pin":2},"pin":"b"})");
  EXPECT_FALSE(offer);
  auto fine = IncomingMessage::read(R"({"type":"offer","source":"1","pin":"a","sdp":"s",")" + long_key +
                                    R"(":{"pin":1,"pin":2}})");
  EXPECT_TRUE(fine);
}

}  // namespace
}  // namespace zvr
