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
#include "session/host_session.h"
#include "session/session_commands.h"
#include "session/session_events.h"
#include "session/webrtc_session.h"

namespace zvr {
namespace {

template <class T>
T run(Runtime& rt, asio::awaitable<T> aw) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(aw)); },
                 asio::detached);
  return fut.get();
}

std::string browser_offer() {
  const char* dir = std::getenv("ZVR_SOURCE_DIR");
  std::ifstream f(std::string(dir ? dir : ".") + "/core/tests/data/webrtc_browser_offer.sdp");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct SessionTest : ::testing::Test {
  Runtime rt{2, 2};
  std::shared_ptr<CoreEngine> engine = CoreEngine::create(rt.executor(), rt.blocking_executor());
  void SetUp() override {
    set_ice_servers_override(std::vector<webrtc::IceServer>{});
    setenv("ZVR_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  }
  void TearDown() override {
    (void)run(rt, disconnect_active_webrtc_session(engine));
    rt.stop();
  }
};

TEST_F(SessionTest, AnswersAnOfferAndBecomesTheActiveSession) {
  auto out = run(rt, handle_remote_offer_as_host(engine, browser_offer(), std::nullopt, std::string("123456789")));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value.get<std::string>().rfind("v=0", 0), 0u);
  EXPECT_EQ(engine->remote_id->get(), "123456789");
  auto first = engine->active_peer_connection.get();
  ASSERT_TRUE(first);

  // A second offer replaces the first, whose connection is closed in the background.
  auto again = run(rt, handle_remote_offer_as_host(engine, browser_offer(), std::nullopt, std::nullopt));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(engine->remote_id->get(), "123456789");  // absent remoteId keeps the previous one
  EXPECT_NE(engine->active_peer_connection.get(), first);
  for (int i = 0; i < 100 && first->connection_state() != PeerConnectionState::Closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(first->connection_state(), PeerConnectionState::Closed);
}

TEST_F(SessionTest, ABadOfferIsRefusedAndLeavesTheActiveSession) {
  ASSERT_TRUE(run(rt, handle_remote_offer_as_host(engine, browser_offer(), std::nullopt, std::nullopt)).ok);
  auto active = engine->active_peer_connection.get();
  for (std::string sdp : {"", "garbage", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}) {
    auto out = run(rt, handle_remote_offer_as_host(engine, sdp, std::nullopt, std::string("")));
    EXPECT_FALSE(out.ok) << sdp;
    EXPECT_NE(out.error.find("invalid SDP"), std::string::npos) << out.error;
  }
  EXPECT_EQ(engine->active_peer_connection.get(), active);
  EXPECT_EQ(engine->remote_id->get(), "");  // stored in step 1, kept after the failure
}

}  // namespace
}  // namespace zvr
