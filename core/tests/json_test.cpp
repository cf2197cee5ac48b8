/*
 * Checks the strict JSON reader. parse returns an empty result and fills an optional error string
 * for bad syntax, nesting past kMaxDepth or too many values. ObjectReader reads typed fields from
 * an object, at the root or at a JSON pointer; it keeps the first failure as a message and refuses
 * a requested key that occurs twice in that object. write_sorted writes compact text with keys in
 * byte order and replaces invalid UTF-8. CoreError's debug and display texts are checked at the
 * end.
 */
#include <gtest/gtest.h>

#include "core_error.h"
#include "util/json.h"

namespace zvr::json {
namespace {

// The reader is used in field order a, n, b, o and keeps only the first failure, so each case
// expects the error of its earliest bad field. For example, "required missing" reports a.
TEST(StrictJson, RequiredAndOptionalFields) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* error;  // expected first failure when !ok
  };
  const Case cases[] = {
      {"all present", R"({"a":"x","n":5,"b":true,"o":"y"})", true, ""},
      {"optional missing", R"({"a":"x","n":5,"b":false})", true, ""},
      {"optional null", R"({"a":"x","n":5,"b":false,"o":null})", true, ""},
      {"unknown keys ignored, even twice", R"({"a":"x","n":5,"b":false,"z":1,"z":2})", true, ""},
      {"required missing", R"({"n":5,"b":true})", false, "missing field `a`"},
      {"required null", R"({"a":null,"n":5,"b":true})", false, "invalid type: null, expected a string"},
      {"text where bool expected", R"({"a":"x","n":5,"b":"true"})", false,
       "invalid type: string \"true\", expected a boolean"},
      {"number where text expected", R"({"a":1,"n":5,"b":true})", false, "invalid type: integer `1`, expected a string"},
      {"known key twice", R"({"a":"x","a":"y","n":5,"b":true})", false, "duplicate field `a`"},
      {"optional twice", R"({"a":"x","n":5,"b":true,"o":"1","o":"2"})", false, "duplicate field `o`"},
      {"optional of wrong type", R"({"a":"x","n":5,"b":true,"o":[]})", false,
       "invalid type: sequence, expected a string"},
      {"u32 as float", R"({"a":"x","n":1.0,"b":true})", false, "invalid type: floating point `1.0`, expected u32"},
      {"u32 negative", R"({"a":"x","n":-1,"b":true})", false, "invalid value: integer `-1`, expected u32"},
      {"u32 too large", R"({"a":"x","n":4294967296,"b":true})", false,
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 as text", R"({"a":"x","n":"5","b":true})", false, "invalid type: string \"5\", expected u32"},
      {"not an object", R"([1])", false, "invalid type: expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse(c.text);
    // Every text here is valid JSON, so each failure must come from the reader, not from parse.
    ASSERT_TRUE(doc);
    ObjectReader r(*doc);
    auto a = r.text("a");
    auto n = r.u32("n");
    auto b = r.boolean("b");
    auto o = r.optional_text("o");
    EXPECT_EQ(r.ok(), c.ok) << r.error();
    if (c.ok) {
      EXPECT_EQ(*a, "x");
      EXPECT_EQ(*n, 5u);
      (void)b;
      EXPECT_TRUE(o.has_value());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(StrictJson, U32BoundsAndNestedDuplicates) {
  auto doc = parse(R"({"max":4294967295,"zero":0,"inner":{"k":1,"k":2},"list":[{"k":1},{"k":1,"k":2}]})");
  ASSERT_TRUE(doc);
  ObjectReader r(*doc);
  // 4294967295 is the largest u32 and 0 the smallest; both pass, while 4294967296 and -1 fail in
  // the test above.
  EXPECT_EQ(r.u32("max"), std::optional<uint32_t>(4294967295u));
  EXPECT_EQ(r.u32("zero"), std::optional<uint32_t>(0u));
  EXPECT_TRUE(r.ok());
  // pointer_of gives the JSON pointer of a member, so a nested reader checks duplicates inside
  // that object only while the root reader stays ok.
  ObjectReader inner(*doc, r.pointer_of("inner"));
  EXPECT_FALSE(inner.u32("k"));
  EXPECT_EQ(inner.error(), "duplicate field `k`");
  // Array elements are addressed by index; the duplicate k in the second element does not affect
  // the first.
  ObjectReader first(*doc, "/list/0");
  EXPECT_EQ(first.u32("k"), std::optional<uint32_t>(1u));
  ObjectReader second(*doc, "/list/1");
  EXPECT_FALSE(second.u32("k"));
  EXPECT_EQ(second.error(), "duplicate field `k`");
}

// Wraps inner in depth copies of open and close; for example, nested(2, "[", "]") gives [[1]].
std::string nested(size_t depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(StrictJson, NestingDeeperThanTheLimitIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Each mixed pair opens two levels, so (kMaxDepth + 1) / 2 pairs reach at least kMaxDepth, and
  // the inner {} goes one past it.
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxDepth, "[", "]"), true},
      {"arrays one deeper", nested(kMaxDepth + 1, "[", "]"), false},
      {"objects at the limit", nested(kMaxDepth, R"({"a":)", "}"), true},
      {"objects one deeper", nested(kMaxDepth + 1, R"({"a":)", "}"), false},
      {"mixed, past the limit", nested((kMaxDepth + 1) / 2, R"({"a":[)", "]}", "{}"), false},
      // What a peer can send through the relay: 120 KB of nesting, once refused in seconds of
      // work and gigabytes of memory; and a whole 1 MiB message of it, unclosed.
      {"120 KB of objects", nested(24000, R"({"a":)", "}"), false},
      {"1 MiB of open arrays", std::string(1 << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto doc = parse(c.text, &error);
    EXPECT_EQ(doc.has_value(), c.ok) << error;
    if (!c.ok) {
      // Every refused case must fail for depth, including the unclosed 1 MiB text, where the depth
      // error is reported rather than the missing closers.
      EXPECT_EQ(error, "nesting deeper than 64 levels");
    }
  }
}

TEST(StrictJson, DuplicatesAreFoundInEveryObjectAtAnyDepth) {
  // A wide object: every key is checked (the last one repeats the first); a reader that allows
  // that many values.
  std::string wide = "{";
  for (int i = 0; i < 100000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k0\":1}";
  // The default value bound would refuse these 100001 members; the third argument raises it to
  // 200000.
  auto doc = parse(wide, nullptr, 200000);
  ASSERT_TRUE(doc);
  ObjectReader r(*doc);
  // A key that appears once is read even late in the object; only the repeated k0 is refused.
  EXPECT_EQ(r.u32("k99999"), std::optional<uint32_t>(99999u));
  EXPECT_FALSE(r.u32("k0"));
  EXPECT_EQ(r.error(), "duplicate field `k0`");

  // Repeated keys at every level of a deep text, and keys that are pointer syntax themselves.
  auto deep = parse(nested(kMaxDepth, R"({"x":0,"x":0,"y":1,"a/b":2,"a/b":3,"a":)", "}", "0"));
  ASSERT_TRUE(deep);
  std::string pointer;
  // Level 0 is the root with an empty pointer; each level appends /a, the key that nests the next
  // object.
  for (size_t level = 0; level < kMaxDepth; ++level, pointer += "/a") {
    SCOPED_TRACE(pointer);
    ObjectReader at(*deep, pointer);
    EXPECT_EQ(at.u32("y"), std::optional<uint32_t>(1u));
    EXPECT_FALSE(at.u32("x"));
    EXPECT_EQ(at.error(), "duplicate field `x`");
    // A fresh reader is needed because at already holds the x error and keeps only its first
    // failure. Here a/b is a key looked up by name, not split as a pointer path.
    ObjectReader slash(*deep, pointer);
    EXPECT_FALSE(slash.u32("a/b"));
    EXPECT_EQ(slash.error(), "duplicate field `a/b`");
  }
}

// f32 refuses values beyond its finite range and reformats the number in the message (1e39 as
// 1e+39), while f64 takes every number; a boolean fails both as a type error.
TEST(StrictJson, NumbersOutsideTheTypeAreRefused) {
  struct Case {
    const char* text;
    bool f32_ok;
    bool f64_ok;
    const char* f32_error;
  };
  const Case cases[] = {
      {"0.25", true, true, ""},
      {"-3.4028234663852886e38", true, true, ""},
      {"1e39", false, true, "invalid value: floating point `1e+39`, expected f32"},
      {"1e300", false, true, "invalid value: floating point `1e+300`, expected f32"},
      {"-1e300", false, true, "invalid value: floating point `-1e+300`, expected f32"},
      {"100000000000000000000000000000000000000000", false, true,
       "invalid value: floating point `1e+41`, expected f32"},
      {"true", false, false, "invalid type: boolean `true`, expected f32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse(std::string(R"({"v":)") + c.text + "}");
    ASSERT_TRUE(doc);
    // Two readers over one document, so the f64 read is not affected by the f32 failure.
    ObjectReader r32(*doc), r64(*doc);
    EXPECT_EQ(r32.f32("v").has_value(), c.f32_ok);
    EXPECT_EQ(r32.error(), c.f32_error);
    EXPECT_EQ(r64.f64("v").has_value(), c.f64_ok);
  }
}

TEST(StrictJson, SyntaxErrorsAreValuesNotExceptions) {
  // Covers empty text, an unclosed object, a missing value, trailing text, an invalid UTF-8 byte
  // in a string, an overflowing exponent and unclosed arrays; each must give an empty result with
  // a message.
  for (const char* bad : {"", "{", "{\"a\":}", "{\"a\":1}x", "\"\xff\"", "1e999999", "[[[[[["}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(parse(bad, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(StrictJson, WriteSortedIsCompactSortedAndNeverThrows) {
  Json v = {{"b", 1}, {"a", {{"d", nullptr}, {"c", "x"}}}, {"B", true}, {"é", 1}};
  // Keys are ordered by byte, so B comes before a, and the two-byte é comes last.
  EXPECT_EQ(write_sorted(v), "{\"B\":true,\"a\":{\"c\":\"x\",\"d\":null},\"b\":1,\"é\":1}");
  // Invalid UTF-8 in values and keys, including a sequence cut off at the end.
  Json bad = {{"k\xff", "a\xc3"}, {"t", "\xe4\xb8"}};
  std::string out;
  EXPECT_NO_THROW(out = write_sorted(bad));
  // Each bad or cut-off sequence becomes one U+FFFD, including the two leftover bytes in t.
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\",\"t\":\"\xEF\xBF\xBD\"}");
}

TEST(CoreErrorDebug, EscapesLikeADebugString) {
  using namespace std::string_literals;
  EXPECT_EQ(CoreError::network("a\"b\\c\n\r\t\0d\x1b\x7f\xff é"s).debug(),
            "NetworkError(\"a\\\"b\\\\c\\n\\r\\t\\0d\\u{1b}\\u{7f}\xEF\xBF\xBD é\")");
  // display puts the kind's fixed label before the message.
  EXPECT_EQ(CoreError::storage("x").display(), "安全儲存錯誤: x");
}

}  // namespace
}  // namespace zvr::json
