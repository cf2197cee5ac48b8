/*
 * Checks that IncomingMessage::read turns one JSON text frame into one of its message kinds and
 * refuses anything that does not match exactly, then checks the outgoing encoders' text byte for
 * byte. A table of ReadCase rows drives the read test. Each frame is read, and a pong is checked
 * apart because it yields no engine event. Every other accepted frame is converted with to_event
 * and compared field by field by same. The other tests pin the exact error text for two refusals
 * and the key order, compactness and null handling of the encoders.
 */
#include <gtest/gtest.h>

#include "signaling/signaling_messages.h"

namespace zvr {
namespace {

namespace ev = engine_event;
using M = IncomingMessage;

// One row of the read table. A row is expected to be refused only when expected is empty and pong
// is false.
struct ReadCase {
  const char* name;
  const char* frame;
  // nullopt: the frame must be refused.
  std::optional<EngineEvent> expected;
  // Marks frames that must read as a Pong; to_event turns a Pong into no event, so expected stays
  // empty for these rows too.
  bool pong = false;
};

// Shows only the variant index, so a failed comparison tells which kind was produced, not its
// fields.
std::string show(const std::optional<EngineEvent>& e) {
  if (!e) return "nothing";
  return "event #" + std::to_string(e->index());
}

// Compares field by field for the kinds listed; any other alternative compares unequal, so a row
// expecting an unlisted kind always fails.
bool same(const EngineEvent& a, const EngineEvent& b) {
  // Checked first so that the std::get on b below always finds the same alternative that a holds.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, ev::Offer>)
          return x.source == y.source && x.pin == y.pin && x.sdp == y.sdp && x.session_id == y.session_id;
        else if constexpr (std::is_same_v<T, ev::Answer>)
          return x.source == y.source && x.sdp == y.sdp && x.session_id == y.session_id;
        else if constexpr (std::is_same_v<T, ev::Ice>)
          return x.source == y.source && x.candidate == y.candidate && x.session_id == y.session_id;
        else if constexpr (std::is_same_v<T, ev::ServerError>) return x.message == y.message;
        else if constexpr (std::is_same_v<T, ev::CustomRequestLogs>) return x.source == y.source && x.target == y.target;
        else if constexpr (std::is_same_v<T, ev::LoginRequired>)
          return x.source == y.source && x.reason == y.reason && x.platform == y.platform;
        else if constexpr (std::is_same_v<T, ev::LoginInput>)
          return x.source == y.source && x.username == y.username && x.auth_password == y.auth_password &&
                 x.login_password == y.login_password && x.session_id == y.session_id;
        else if constexpr (std::is_same_v<T, ev::LoginResult>)
          return x.source == y.source && x.success == y.success && x.message == y.message &&
                 x.session_id == y.session_id;
        else return false;
      },
      a);
}

// Absent optional string, used in expectations both for a missing optional key and for one given
// as null.
const std::optional<std::string> none;
std::optional<std::string> some(const char* s) { return std::string(s); }

// The table shows the reading rules. A missing optional key and an explicit null both read as
// absent, and unknown keys are ignored, even a repeated unknown key. Refused are: a missing
// required key, a value of the wrong JSON type, a repeated known key or tag, a tag not meant for
// this client, a tag or key in another letter case, and anything other than exactly one JSON
// object.
TEST(IncomingMessage, ReadsEveryKindAndRefusesWhatIsNotExactlyRight) {
  const ReadCase cases[] = {
      // Every variant, with and without its optional fields.
      {"offer", R"({"type":"offer","source":"111","pin":"p","sdp":"v=0","sessionId":"s1"})",
       ev::Offer{"111", "p", "v=0", some("s1")}},
      {"offer without sessionId", R"({"source":"111","pin":"p","sdp":"v=0","type":"offer"})",
       ev::Offer{"111", "p", "v=0", none}},
      {"offer with null sessionId", R"({"source":"111","pin":"","sdp":"x","sessionId":null,"type":"offer"})",
       ev::Offer{"111", "", "x", none}},
      {"relayed offer with target and unknown keys",
       R"({"target":"222","x":{"deep":[1,2]},"source":"111","pin":"p","sdp":"s","type":"offer","X":1,"x":2})",
       ev::Offer{"111", "p", "s", none}},
      {"answer", R"({"type":"answer","source":"1","sdp":"a","sessionId":"s"})", ev::Answer{"1", "a", some("s")}},
      {"ice", R"({"type":"ice","source":"1","candidate":"null"})", ev::Ice{"1", "null", none}},
      {"error", R"({"message":"Target offline","type":"error"})", ev::ServerError{"Target offline"}},
      {"pong", R"({"type":"pong"})", std::nullopt, true},
      {"pong with extra keys", R"({"type":"pong","source":5})", std::nullopt, true},
      {"custom_request_logs", R"({"type":"custom_request_logs","source":"1","target":"2"})",
       ev::CustomRequestLogs{"1", "2"}},
      {"login_required", R"({"type":"login_required","source":"1","reason":"r","platform":"macos"})",
       ev::LoginRequired{"1", "r", some("macos")}},
      {"login_required without platform", R"({"type":"login_required","source":"1","reason":"r"})",
       ev::LoginRequired{"1", "r", none}},
      {"login_input", R"({"type":"login_input","source":"1","username":"","authPassword":"a","loginPassword":"b","sessionId":"s"})",
       ev::LoginInput{"1", some(""), "a", "b", some("s")}},
      {"login_input minimal", R"({"type":"login_input","source":"1","username":null,"authPassword":"a","loginPassword":"b"})",
       ev::LoginInput{"1", none, "a", "b", none}},
      {"login_result", R"({"type":"login_result","source":"1","success":true,"message":"ok","sessionId":null})",
       ev::LoginResult{"1", true, "ok", none}},
      {"unicode and escapes", R"({"type":"error","message":"\u932f\u8aa4 \"q\" \\"})", ev::ServerError{"錯誤 \"q\" \\"}},
      // Refused.
      {"offer without pin", R"({"type":"offer","source":"1","sdp":"s"})", std::nullopt},
      {"offer with numeric pin", R"({"type":"offer","source":"1","pin":1234,"sdp":"s"})", std::nullopt},
      {"offer with null pin", R"({"type":"offer","source":"1","pin":null,"sdp":"s"})", std::nullopt},
      {"offer with numeric sessionId", R"({"type":"offer","source":"1","pin":"p","sdp":"s","sessionId":7})",
       std::nullopt},
      {"login_result success as text", R"({"type":"login_result","source":"1","success":"true","message":"m"})",
       std::nullopt},
      {"login_result without success", R"({"type":"login_result","source":"1","message":"m"})", std::nullopt},
      {"custom_request_logs without target", R"({"type":"custom_request_logs","source":"1"})", std::nullopt},
      {"duplicate known key", R"({"type":"answer","source":"1","sdp":"a","sdp":"b"})", std::nullopt},
      {"duplicate optional key", R"({"type":"ice","source":"1","candidate":"c","sessionId":"a","sessionId":"b"})",
       std::nullopt},
      {"duplicate tag", R"({"type":"pong","type":"pong"})", std::nullopt},
      {"custom_response_logs is not for the native client", R"({"type":"custom_response_logs","source":"1","target":"2","logs":[]})",
       std::nullopt},
      {"login is not received", R"({"type":"login","id":"123456789"})", std::nullopt},
      {"ping is not received", R"({"type":"ping"})", std::nullopt},
      {"tag is case-sensitive", R"({"type":"Offer","source":"1","pin":"p","sdp":"s"})", std::nullopt},
      {"key names are case-sensitive", R"({"type":"offer","Source":"1","pin":"p","sdp":"s"})", std::nullopt},
      {"numeric tag", R"({"type":1})", std::nullopt},
      {"null tag", R"({"type":null})", std::nullopt},
      {"no tag", R"({"source":"1","message":"m"})", std::nullopt},
      {"tag only nested", R"({"inner":{"type":"pong"}})", std::nullopt},
      {"array", R"([{"type":"pong"}])", std::nullopt},
      {"string", R"("pong")", std::nullopt},
      {"not JSON", R"({"type":"pong")", std::nullopt},
      {"trailing garbage", R"({"type":"pong"} x)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // SCOPED_TRACE attaches the row name to every failure reported inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = M::read(c.frame);
    // Refusal rows only need read to fail; the error text itself is checked by the next test.
    if (!c.expected && !c.pong) {
      EXPECT_FALSE(r.ok()) << "accepted: " << c.frame;
      continue;
    }
    // An ASSERT failure returns from the whole test, so the rows after an unexpected refusal are
    // not run.
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.pong) {
      EXPECT_TRUE(std::holds_alternative<M::Pong>(r->value));
      // A pong must read successfully and still map to no engine event.
      EXPECT_FALSE(r->to_event().has_value());
      continue;
    }
    auto got = r->to_event();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same(*got, *c.expected)) << show(got) << " vs " << show(c.expected);
  }
}

// Pins the exact error text: a value of the wrong type names the JSON type and value found and the
// type expected, and a repeated known key names that key.
TEST(IncomingMessage, FailureNamesTheProblem) {
  auto r = M::read(R"({"type":"offer","source":"1","pin":5,"sdp":"s"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string");
  r = M::read(R"({"type":"answer","source":"1","sdp":"a","sdp":"b"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "duplicate field `sdp`");
}

// Encoders write keys in sorted order with no spaces and write absent optional values as null. An
// ICE candidate given as JSON text is embedded as one string, with its quotes escaped.
TEST(SignalingEncoders, CompactSortedWithNullForAbsent) {
  EXPECT_EQ(encode_login("123456789"), R"({"id":"123456789","type":"login"})");
  EXPECT_EQ(encode_ping(), R"({"type":"ping"})");
  EXPECT_EQ(encode_ice(R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":"0"})", "987654321"),
            R"({"candidate":"{\"candidate\":\"c\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"}","target":"987654321","type":"ice"})");
  // A nullopt session id is written as "sessionId":null, not left out.
  EXPECT_EQ(encode_login_result("987654321", true, "登入成功", std::nullopt),
            R"({"message":"登入成功","sessionId":null,"success":true,"target":"987654321","type":"login_result"})");
  EXPECT_EQ(encode_login_result("1", false, "m", std::string("s")),
            R"({"message":"m","sessionId":"s","success":false,"target":"1","type":"login_result"})");
  // Invalid UTF-8 from elsewhere never makes an encoder throw.
  EXPECT_EQ(encode_login("12\xff"), "{\"id\":\"12\xEF\xBF\xBD\",\"type\":\"login\"}");
}

}  // namespace
}  // namespace zvr
