// The event bridge: each engine event to its page event, order, and going on after falling behind.
// A login request goes to the real login flow, on a private bus with its own keyring.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "event_bridge.h"
#include "page_events.h"
#include "runtime.h"
#include "support.h"
#include "support/sys_dbus.h"
#include "system/login_input.h"
#include "util/channels.h"

namespace zvr::desktop {
namespace {

using nlohmann::json;
namespace ev = engine_event;

class RecordingSink : public PageEventSink {
 public:
  void emit_json(const std::string& event, std::string payload_json) override {
    std::lock_guard g(mutex_);
    events_.push_back({event, json::parse(payload_json)});
  }
  std::vector<PageEvent> events() const {
    std::lock_guard g(mutex_);
    return events_;
  }
  size_t size() const {
    std::lock_guard g(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PageEvent> events_;
};

TEST(EventBridge, EveryVariantBecomesItsPageEvent) {
  const std::string msg = "native-signaling-message";
  struct Case {
    EngineEvent in;
    std::optional<PageEvent> out;
  } cases[] = {
      {ev::SignalingLog{"[Native] 連線中"}, PageEvent{"native-signaling-log", "[Native] 連線中"}},
      {ev::SignalingStatus{"online"}, PageEvent{"native-signaling-status", "online"}},
      {ev::Offer{"111", "pw", "v=0", std::nullopt},
       PageEvent{msg, R"({"pin":"pw","sdp":"v=0","sessionId":null,"source":"111","type":"offer"})"}},
      {ev::Offer{"111", "pw", "v=0", "s1"},
       PageEvent{msg, R"({"pin":"pw","sdp":"v=0","sessionId":"s1","source":"111","type":"offer"})"}},
      {ev::Answer{"222", "v=1", "s2"},
       PageEvent{msg, R"({"sdp":"v=1","sessionId":"s2","source":"222","type":"answer"})"}},
      {ev::Ice{"333", R"({"candidate":"c"})", std::nullopt},
       PageEvent{msg, R"({"candidate":"{\"candidate\":\"c\"}","sessionId":null,"source":"333","type":"ice"})"}},
      {ev::ServerError{"Target offline"}, PageEvent{msg, R"({"message":"Target offline","type":"error"})"}},
      {ev::CustomRequestLogs{"444", "555"},
       PageEvent{msg, R"({"source":"444","target":"555","type":"custom_request_logs"})"}},
      {ev::LoginRequired{"666", "locked", std::nullopt},
       PageEvent{msg, R"({"platform":null,"reason":"locked","source":"666","type":"login_required"})"}},
      {ev::LoginResult{"777", true, "ok", "s7"},
       PageEvent{msg, R"({"message":"ok","sessionId":"s7","source":"777","success":true,"type":"login_result"})"}},
      {ev::LoginInput{"888", std::nullopt, "a", "b", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = page_event_for(c.in);
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (!out) continue;
    EXPECT_EQ(out->name, c.out->name);
    // The message's payload is the object's compact text, keys in ascending order.
    EXPECT_EQ(out->payload, c.out->payload);
  }
}

class EventBridgeRun : public ::testing::Test {
 protected:
  // The login flow reads the stored password through the Secret Service: a private one, empty.
  static void SetUpTestSuite() {
    bus_ = new zvr::test::PrivateBus();
    bus_->make_current(/*also_system_bus=*/true);
    keyring_ = new zvr::test::SecretServiceDaemon(*bus_);
  }
  static void TearDownTestSuite() {
    // The secret store's shared GDBus connection would raise SIGTERM in this process when the
    // private bus goes away.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    delete keyring_;
    delete bus_;
  }
  void SetUp() override { set_page_event_sink(sink); }
  void TearDown() override {
    set_page_event_sink(nullptr);
    runtime.stop();
  }
  void start(util::BroadcastReceiver<EngineEvent> rx) {
    spawn_task(runtime.executor(), forward_engine_events(engine, std::move(rx)), "event bridge");
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Runtime runtime{2, 1};
  std::shared_ptr<CoreEngine> engine = CoreEngine::create(runtime.executor(), runtime.blocking_executor());
  static zvr::test::PrivateBus* bus_;
  static zvr::test::SecretServiceDaemon* keyring_;
};
zvr::test::PrivateBus* EventBridgeRun::bus_ = nullptr;
zvr::test::SecretServiceDaemon* EventBridgeRun::keyring_ = nullptr;

std::vector<std::string> lines_of(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.payload.get<std::string>());
  return out;
}

TEST_F(EventBridgeRun, TwoThousandQuickEventsArriveInOrder) {
  start(engine->subscribe_events());
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) {
    sent.push_back("line " + std::to_string(i));
    engine->emit(ev::SignalingLog{sent.back()});
    // Never more than the bus holds in flight: a burst of 256, then let the bridge catch up.
    if (i % 256 == 255) {
      ASSERT_TRUE(test::wait_until([&] { return sink->size() == size_t(i + 1); }));
    }
  }
  ASSERT_TRUE(test::wait_until([&] { return sink->size() == 2000; }));
  EXPECT_EQ(lines_of(sink->events()), sent);
}

TEST_F(EventBridgeRun, GoesOnAfterFallingBehind) {
  auto rx = engine->subscribe_events();
  // 600 events before the bridge takes any: the bus keeps the last 512.
  for (int i = 0; i < 600; ++i) engine->emit(ev::SignalingLog{"early " + std::to_string(i)});
  start(std::move(rx));
  ASSERT_TRUE(test::wait_until([&] { return sink->size() == 512; }));
  engine->emit(ev::SignalingStatus{"online"});
  ASSERT_TRUE(test::wait_until([&] { return sink->size() == 513; }));
  auto events = sink->events();
  EXPECT_EQ(events.front().payload, "early 88");
  EXPECT_EQ(events[511].payload, "early 599");
  EXPECT_EQ(events.back(), (PageEvent{"native-signaling-status", "online"}));
}

TEST_F(EventBridgeRun, LoginRequestRunsTheLoginFlowNotAPageEvent) {
  auto [tx, signaling] = util::make_queue<std::string>(8);
  {
    std::lock_guard g(engine->signaling_sender.mutex);
    engine->signaling_sender.value.emplace(std::move(tx));
  }
  start(engine->subscribe_events());
  engine->emit(ev::LoginInput{"888", std::nullopt, "a", "b", std::string("s-9")});
  // No password is stored in the private keyring: the flow answers the controller with a refusal.
  std::optional<std::string> answer;
  ASSERT_TRUE(test::wait_until([&] { return (answer = signaling.try_recv()).has_value(); }));
  auto msg = json::parse(*answer);
  EXPECT_EQ(msg["type"], "login_result");
  EXPECT_EQ(msg["target"], "888");
  EXPECT_EQ(msg["success"], false);
  EXPECT_EQ(msg["message"], std::string(system::kInvalidUnattendedPassword));
  EXPECT_EQ(msg["sessionId"], "s-9");
  engine->emit(ev::SignalingStatus{"online"});
  ASSERT_TRUE(test::wait_until([&] { return sink->size() == 1; }));
  EXPECT_EQ(sink->events().front(), (PageEvent{"native-signaling-status", "online"}));
}

}  // namespace
}  // namespace zvr::desktop
