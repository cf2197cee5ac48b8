// The session commands that need no connection: status numbers, network health, simulation,
// candidate texts, and the candidate command's refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include "engine.h"
#include "runtime.h"
#include "support/webrtc_lsan.h"
#include "session/host_session.h"
#include "session/session_commands.h"
#include "session/session_plugs.h"

namespace zvr {
namespace {

using nlohmann::json;

template <class T>
T run(Runtime& rt, asio::awaitable<T> aw) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(aw)); },
                 asio::detached);
  return fut.get();
}

TEST(SessionCommands, StatusObjectNumbers) {
  struct Case {
    const char* name;
    QualityConfig q;
    NetworkMetrics m;
    const char* expected;
  };
  const Case cases[] = {
      {"initial", {}, {}, R"({"bitrate_limit_kbps":12000,"color_format":"color_yuv420","connection_type":"P2PDirect","file_transfer_enabled":false,"packet_loss_rate":0.0,"rtt_ms":10,"target_fps":30})"},
      {"relay, 4:4:4", {30, 8000, 1920, 1080, false}, {200, 0.0f, true}, R"({"bitrate_limit_kbps":8000,"color_format":"color_yuv444","connection_type":"Relay","file_transfer_enabled":false,"packet_loss_rate":0.0,"rtt_ms":200,"target_fps":30})"},
      {"loss widened from float", {30, 4000, 1600, 900, true}, {10, 0.2f, false}, R"({"bitrate_limit_kbps":4000,"color_format":"color_yuv420","connection_type":"P2PDirect","file_transfer_enabled":false,"packet_loss_rate":0.20000000298023224,"rtt_ms":10,"target_fps":30})"},
      {"loss 0.05", {}, {10, 0.05f, false}, R"({"bitrate_limit_kbps":12000,"color_format":"color_yuv420","connection_type":"P2PDirect","file_transfer_enabled":false,"packet_loss_rate":0.05000000074505806,"rtt_ms":10,"target_fps":30})"},
      {"not a number", {}, {10, std::nanf(""), false}, R"({"bitrate_limit_kbps":12000,"color_format":"color_yuv420","connection_type":"P2PDirect","file_transfer_enabled":false,"packet_loss_rate":null,"rtt_ms":10,"target_fps":30})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::connection_status_json(c.q, c.m).dump(), c.expected) << c.name;
  }
}

os::InterfaceAddress v4(const char* name, std::initializer_list<uint8_t> b) {
  os::InterfaceAddress a;
  a.interface_name = name;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}
os::InterfaceAddress v6(const char* name, std::initializer_list<uint8_t> b) {
  auto a = v4(name, b);
  a.ipv6 = true;
  return a;
}

TEST(SessionCommands, NetworkHealthOfInterfaceLists) {
  using L = std::vector<os::InterfaceAddress>;
  const std::array<uint8_t, 16> loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  os::InterfaceAddress lo6 = v6("lo", {});
  lo6.bytes = loop6;
  struct Case {
    const char* name;
    L list;
    bool ipv6, tailscale;
  };
  const Case cases[] = {
      {"nothing", {}, false, false},
      {"only ::1", {v4("lo", {127, 0, 0, 1}), lo6}, false, false},
      {"link-local counts", {v6("eth0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, true, false},
      {"name, any case", {v4("TailscaleVPN", {192, 168, 1, 2})}, false, true},
      {"100.64.0.0", {v4("eth0", {100, 64, 0, 0})}, false, true},
      {"100.127.255.255", {v4("eth0", {100, 127, 255, 255})}, false, true},
      {"100.128.0.1", {v4("eth0", {100, 128, 0, 1})}, false, false},
      {"100.63.255.255", {v4("eth0", {100, 63, 255, 255})}, false, false},
      {"fd7a:115c:a1e0:1::5", {v6("eth0", {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5})}, true, true},
      {"fd7a:115c:a1e1::1", {v6("eth0", {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::network_health(c.list), (json{{"has_ipv6", c.ipv6}, {"has_tailscale", c.tailscale}})) << c.name;
  }
}

TEST(SessionCommands, NetworkHealthIsReusedFor59Seconds) {
  session::NetworkHealthCache cache;
  int reads = 0;
  std::vector<os::InterfaceAddress> list;
  auto read = [&]() -> Result<std::vector<os::InterfaceAddress>> {
    ++reads;
    return list;
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ((*cache.get_or_compute(t0, read))["has_tailscale"], false);
  list.push_back(v4("tailscale0", {100, 100, 1, 1}));  // an interface comes up
  EXPECT_EQ((*cache.get_or_compute(t0 + std::chrono::seconds(30), read))["has_tailscale"], false);
  EXPECT_EQ((*cache.get_or_compute(t0 + std::chrono::milliseconds(59999), read))["has_tailscale"], false);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ((*cache.get_or_compute(t0 + std::chrono::seconds(60), read))["has_tailscale"], true);
  EXPECT_EQ(reads, 2);
  // A failed read is reported and caches nothing.
  session::NetworkHealthCache empty;
  auto failed = empty.get_or_compute(t0, [] { return Result<std::vector<os::InterfaceAddress>>(CoreError::system("boom")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_TRUE(empty.get_or_compute(t0, read).ok());
}

TEST(SessionCommands, ShortestFloatText) {
  EXPECT_EQ(session::shortest_float(0.05f), "0.05");
  EXPECT_EQ(session::shortest_float(0.0f), "0");
  EXPECT_EQ(session::shortest_float(0.2f), "0.2");
  EXPECT_EQ(session::shortest_float(1.0f), "1");
}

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
    if (!c.ok) EXPECT_EQ(out.error.rfind(c.error_prefix, 0), 0u) << out.error;
  }
}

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

TEST_F(EngineTest, DiagnosticIsConstant) {
  auto t0 = std::chrono::steady_clock::now();
  auto out = run(rt, run_connection_diagnostic(engine));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
  EXPECT_EQ(out.value.dump(), R"({"nat_type":"nat_type_cone","stun_dns_resolved":true,"suggested_action":"action_none"})");
}

TEST_F(EngineTest, NetworkHealthReadsThisHost) {
  auto out = run(rt, check_network_health(engine));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.value["has_ipv6"].is_boolean());
  EXPECT_TRUE(out.value["has_tailscale"].is_boolean());
}

}  // namespace
}  // namespace zvr
