// The session answer without a browser: its steps, its failures and the single-active rule.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "engine.h"
#include "runtime.h"
#include "support/browser_offer.h"
#include "support/run_awaitable.h"
#include "session/host_session.h"
#include "session/session_commands.h"
#include "page_events.h"
#include "session/webrtc_session.h"

namespace zvr {
namespace {

using test::run;

const std::optional<std::vector<TurnServerConfig>> kNoServers;

// Page events as the desktop's sink receives them.
struct RecordingSink : PageEventSink {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  void emit_json(const std::string& event, std::string payload) override {
    std::lock_guard g(m);
    events.emplace_back(event, std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard g(m);
    return events;
  }
};

using test::browser_offer;

struct SessionTest : ::testing::Test {
  Runtime rt{2, 2};
  std::shared_ptr<CoreEngine> engine = CoreEngine::create(rt.executor(), rt.blocking_executor());
  void SetUp() override {
    setenv("ZVR_ICE_SERVERS_OVERRIDE", "[]", 1);  // no public server, ever
    setenv("ZVR_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    session::set_monitor_list_provider([] { return nlohmann::json(); });
  }
  void TearDown() override {
    (void)run(rt, disconnect_active_webrtc_session(engine));
    rt.stop();
  }
};

TEST_F(SessionTest, AnswersAnOfferAndBecomesTheActiveSession) {
  auto out = run(rt, handle_remote_offer_as_host(engine, browser_offer(), kNoServers, std::string("123456789")));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value.get<std::string>().rfind("v=0", 0), 0u);
  EXPECT_EQ(engine->remote_id->get(), "123456789");
  auto first = engine->active_peer_connection.get();
  ASSERT_TRUE(first);

  // A second offer replaces the first, whose connection is closed in the background.
  auto again = run(rt, handle_remote_offer_as_host(engine, browser_offer(), kNoServers, std::nullopt));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(engine->remote_id->get(), "123456789");  // absent remoteId keeps the previous one
  EXPECT_NE(engine->active_peer_connection.get(), first);
  for (int i = 0; i < 100 && first->connection_state() != PeerConnectionState::Closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(first->connection_state(), PeerConnectionState::Closed);

  // The replaced session's controller says session_disconnect late: the new session keeps its
  // slot, its controller's id, its media flag and its loops.
  auto second = engine->active_peer_connection.get();
  engine->webrtc_active->store(true);
  auto stale_running = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(run(rt, session::end_session_on_client_logout(engine, first, stale_running)));
  EXPECT_EQ(engine->active_peer_connection.get(), second);
  EXPECT_EQ(engine->remote_id->get(), "123456789");
  EXPECT_TRUE(engine->webrtc_active->load());
  EXPECT_NE(second->connection_state(), PeerConnectionState::Closed);
  // The active session's own logout ends it.
  auto running = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(run(rt, session::end_session_on_client_logout(engine, second, running)));
  EXPECT_FALSE(engine->active_peer_connection.get());
  EXPECT_FALSE(engine->webrtc_active->load());
  EXPECT_FALSE(running->load());
  EXPECT_EQ(second->connection_state(), PeerConnectionState::Closed);
}

TEST_F(SessionTest, ABadOfferIsRefusedAndLeavesTheActiveSession) {
  ASSERT_TRUE(run(rt, handle_remote_offer_as_host(engine, browser_offer(), kNoServers, std::nullopt)).ok);
  auto active = engine->active_peer_connection.get();
  engine->webrtc_active->store(true);  // the active session is live: its flag stays
  for (std::string sdp : {"", "garbage", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}) {
    auto out = run(rt, handle_remote_offer_as_host(engine, sdp, kNoServers, std::string("")));
    EXPECT_FALSE(out.ok) << sdp;
    EXPECT_NE(out.error.find("invalid SDP"), std::string::npos) << out.error;
  }
  EXPECT_EQ(engine->active_peer_connection.get(), active);
  EXPECT_EQ(engine->remote_id->get(), "");  // stored first, kept after the failure
  EXPECT_TRUE(engine->webrtc_active->load());
}

// Where the host's own candidates go: to the controller through signaling when a remote ID and a
// sender exist, else (and when the send fails) to the page.
TEST_F(SessionTest, LocalCandidatesTakeTheSignalingRouteOrThePage) {
  struct Case {
    const char* name;
    std::string remote_id;
    bool sender;
    bool receiver_gone;
    bool via_signaling;
  };
  for (const Case& c : {Case{"remote ID and sender", "123456789", true, false, true},
                        Case{"empty remote ID", "", true, false, false},
                        Case{"no signaling client", "123456789", false, false, false},
                        Case{"outgoing queue gone", "123456789", true, true, false}}) {
    auto sink = std::make_shared<RecordingSink>();
    set_page_event_sink(sink);
    auto page = [&] {
      std::vector<nlohmann::ordered_json> out;
      for (auto& [name, payload] : sink->snapshot()) {
        if (name == "native-ice-candidate") out.push_back(nlohmann::ordered_json::parse(payload));
      }
      return out;
    };
    std::optional<util::QueueReceiver<std::string>> rx;
    {
      std::lock_guard g(engine->signaling_sender.mutex);
      engine->signaling_sender.value.reset();
      if (c.sender) {
        auto [tx, r] = util::make_queue<std::string>(100);
        engine->signaling_sender.value.emplace(std::move(tx));
        rx.emplace(std::move(r));
        if (c.receiver_gone) rx->close();
      }
    }
    auto out = run(rt, handle_remote_offer_as_host(engine, browser_offer(), kNoServers, c.remote_id));
    ASSERT_TRUE(out.ok) << out.error;
    std::optional<std::string> sent;
    for (int i = 0; i < 200; ++i) {
      if (c.via_signaling) {
        if ((sent = rx->try_recv())) break;
      } else if (!page().empty()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.via_signaling) {
      ASSERT_TRUE(sent) << c.name;
      auto msg = nlohmann::json::parse(*sent);
      EXPECT_EQ(msg["type"], "ice");
      EXPECT_EQ(msg["target"], "123456789");
      auto cand = nlohmann::json::parse(msg["candidate"].get<std::string>());
      EXPECT_EQ(cand["candidate"].get<std::string>().rfind("candidate:", 0), 0u);
      EXPECT_TRUE(cand.contains("sdpMid") && cand.contains("sdpMLineIndex"));
      EXPECT_EQ(sent->find(R"({"candidate":)"), 0u);
      EXPECT_TRUE(page().empty()) << c.name;
    } else {
      auto p = page();
      ASSERT_FALSE(p.empty()) << c.name;
      EXPECT_EQ(p[0].begin().key(), "candidate");
      EXPECT_FALSE(p[0]["usernameFragment"].is_null());
    }
    set_page_event_sink(nullptr);
    (void)run(rt, disconnect_active_webrtc_session(engine));
  }
  std::lock_guard g(engine->signaling_sender.mutex);
  engine->signaling_sender.value.reset();
}

// The host's own offer carries its two input channels and no media, and is kept by nobody.
TEST_F(SessionTest, TheHostsOwnOfferHasOnlyItsDataChannels) {
  auto out = run(rt, generate_local_sdp_offer(engine, std::nullopt));
  ASSERT_TRUE(out.ok) << out.error;
  std::string sdp = out.value.get<std::string>();
  EXPECT_NE(sdp.find("m=application"), std::string::npos);
  EXPECT_EQ(sdp.find("m=video"), std::string::npos);
  EXPECT_EQ(sdp.find("m=audio"), std::string::npos);
  EXPECT_FALSE(engine->active_peer_connection.get());
  // Callers holding the page's raw value read it by the command layer's rules.
  auto bad = session::read_turn_servers_value(nlohmann::json::parse(R"([{"urls":5}])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("data did not match any variant of untagged enum TurnUrls"), std::string::npos);
  auto none = session::read_turn_servers_value(nlohmann::json());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// A session that fails half-way leaves nothing behind and tells the page nothing.
TEST_F(SessionTest, AHalfBuiltSessionIsTornDownSilently) {
  auto sink = std::make_shared<RecordingSink>();
  set_page_event_sink(sink);
  // An offer that parses but that webrtcbin cannot apply (no ICE credentials, no fingerprint).
  std::string bad = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                    "c=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\n";
  auto out = run(rt, handle_remote_offer_as_host(engine, bad, kNoServers, std::nullopt));
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(engine->active_peer_connection.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(sink->snapshot().empty());
  set_page_event_sink(nullptr);

  // A media flag left set (a session that failed after taking the slot) must not start the next
  // session's loops early: with no session left, a failed answer clears it.
  engine->webrtc_active->store(true);
  EXPECT_FALSE(run(rt, handle_remote_offer_as_host(engine, bad, kNoServers, std::nullopt)).ok);
  EXPECT_FALSE(engine->webrtc_active->load());
}

}  // namespace
}  // namespace zvr
