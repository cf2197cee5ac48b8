// The session commands that need no connection: status numbers, network health, simulation,
// candidate texts, and the candidate command's refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include "engine.h"
#include "runtime.h"
#include "support/run_awaitable.h"
#include "session/host_session.h"
#include "session/session_commands.h"

namespace zvr {
namespace {

using nlohmann::json;

using test::run;

// std::copy fills only the front of `bytes`, so callers must pass no more bytes than it holds.
os::InterfaceAddress v4(const char* name, std::initializer_list<uint8_t> b) {
  os::InterfaceAddress a;
  a.interface_name = name;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}
// Same as v4 plus the ipv6 flag; the 16-byte list below needs `bytes` to hold 16 entries.
os::InterfaceAddress v6(const char* name, std::initializer_list<uint8_t> b) {
  auto a = v4(name, b);
  a.ipv6 = true;
  return a;
}

// An IPv4 address on an interface named TailscaleVPN plus an IPv6 link-local address should turn
// both health flags true.
TEST(SessionCommands, SystemAddressesReachTheHealthCheck) {
  auto list = session::to_health_addresses({v4("TailscaleVPN", {192, 168, 1, 2}),
                                           v6("eth0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  EXPECT_EQ(network_health_json(list), (json{{"has_ipv6", true}, {"has_tailscale", true}}));
}

// The result must be the shortest text that reads back as the same float: 0.05f is not exactly
// 0.05 yet prints "0.05", and 1.0f gives "1" with no decimal point.
TEST(SessionCommands, ShortestFloatText) {
  EXPECT_EQ(session::shortest_float(0.05f), "0.05");
  EXPECT_EQ(session::shortest_float(0.0f), "0");
  EXPECT_EQ(session::shortest_float(0.2f), "0.2");
  EXPECT_EQ(session::shortest_float(1.0f), "1");
}

// Both texts are compared byte for byte: the page payload keeps the order candidate, sdpMid,
// sdpMLineIndex, usernameFragment, the signaling text has sorted keys and no usernameFragment, and
// absent optionals become null in both.
TEST(SessionCommands, CandidateTexts) {
  IceCandidateInit full{"candidate:1 1 UDP 2015363327 127.0.0.1 55608 typ host", "0", 0, "abcd"};
  EXPECT_EQ(session::candidate_page_payload(full).dump(),
            R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 55608 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"})");
  EXPECT_EQ(session::candidate_signaling_text(full),
            R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 55608 typ host","sdpMLineIndex":0,"sdpMid":"0"})");
  IceCandidateInit bare{"candidate:x", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(session::candidate_page_payload(bare).dump(),
            R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
  EXPECT_EQ(session::candidate_signaling_text(bare), R"({"candidate":"candidate:x","sdpMLineIndex":null,"sdpMid":null})");
}

// rt is declared first so it exists before engine takes its executors, and it outlives engine on
// destruction.
struct EngineTest : ::testing::Test {
  Runtime rt{2, 2};
  std::shared_ptr<CoreEngine> engine = CoreEngine::create(rt.executor(), rt.blocking_executor());
  void TearDown() override { rt.stop(); }
};

TEST_F(EngineTest, CandidateCommandRefusals) {
  struct Case {
    const char* input;
    bool ok;
    const char* error_prefix;
  };
  // No session: only the empty text and "null" are answered with null.
  for (const Case& c : {Case{"", true, ""}, Case{"null", true, ""},
                        Case{R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0"})", false,
                             "PeerConnection 尚未建立"}}) {
    auto out = run(rt, add_ice_candidate_to_native(engine, c.input));
    EXPECT_EQ(out.ok, c.ok) << c.input;
    if (!c.ok) {
      // rfind at position 0 can only match at the start, which makes this a starts-with check.
      EXPECT_EQ(out.error.rfind(c.error_prefix, 0), 0u) << out.error;
    }
  }
}

// Each field is first set to a non-default value so the reset is visible; no session is open, yet
// the call answers ok with null.
TEST_F(EngineTest, DisconnectWithoutSessionClearsTheFields) {
  engine->remote_id->set("123456789");
  engine->webrtc_active->store(true);
  engine->completed_file_transfers.set({"a"});
  auto out = run(rt, disconnect_active_webrtc_session(engine));
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(engine->remote_id->get(), "");
  EXPECT_FALSE(engine->webrtc_active->load());
  EXPECT_TRUE(engine->completed_file_transfers.get().empty());
}

// 200 ms over relay with no loss should cap at 8000 kbps, and 10 ms with 20% loss at 4000. The
// loss goes through a float, so 0.2f widened to double is 0.20000000298023224.
TEST_F(EngineTest, SimulationReachesTheStatus) {
  auto ok = run(rt, trigger_network_simulation(engine, 200, 0.0f, true));
  EXPECT_EQ(ok.value, "ok");
  auto status = run(rt, get_connection_status(engine)).value;
  EXPECT_EQ(status["rtt_ms"], 200);
  EXPECT_EQ(status["bitrate_limit_kbps"], 8000);
  EXPECT_EQ(status["connection_type"], "Relay");
  (void)run(rt, trigger_network_simulation(engine, 10, 0.2f, false));
  status = run(rt, get_connection_status(engine)).value;
  EXPECT_EQ(status["bitrate_limit_kbps"], 4000);
  EXPECT_EQ(status["packet_loss_rate"], 0.20000000298023224);
}

// The call must take at least 950 ms and give a fixed answer, compared as dumped text so key order
// counts too.
TEST_F(EngineTest, DiagnosticIsConstant) {
  auto t0 = std::chrono::steady_clock::now();
  auto out = run(rt, run_connection_diagnostic(engine));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
  EXPECT_EQ(out.value.dump(), R"({"nat_type":"nat_type_cone","stun_dns_resolved":true,"suggested_action":"action_none"})");
}

// Real interfaces differ from machine to machine, so only the types of the two flags are checked.
TEST_F(EngineTest, NetworkHealthReadsThisHost) {
  auto out = run(rt, check_network_health(engine));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.value["has_ipv6"].is_boolean());
  EXPECT_TRUE(out.value["has_tailscale"].is_boolean());
}

}  // namespace
}  // namespace zvr
