/*
 * Tests the system-control data channel from both ends through a fake channel that records sent
 * texts and lets the test deliver text or binary frames. monitor_list_json turns monitor geometry
 * into the list message the host sends. On the controller side the installed handler answers
 * input_ping with input_pong, sets transfer priority on a ConnectionManager, which then publishes
 * a bitrate, and calls the teardown callback on session_disconnect. On the host side the handler
 * sends the monitor list and host_info when the channel opens and publishes switch_monitor indices
 * to a MonitorIndexSender. Logs are checked by capturing stdout and stderr around each delivery.
 */
#include <gtest/gtest.h>

#include <limits>

#include "connection/connection_manager.h"
#include "session/system_control.h"
#include "support/session_fake_data_channel.h"
#include "support/xvfb.h"
#include "util/json.h"

namespace zvr {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::FakeDataChannel;

// MonitorInfo lists scale before primary, so the helper reorders its trailing defaults into the
// aggregate's field order.
os::MonitorInfo monitor(std::string name, int32_t x, int32_t y, uint32_t w, uint32_t h, bool primary = false,
                        double scale = 1.0) {
  return os::MonitorInfo{std::move(name), x, y, w, h, scale, primary};
}

// An empty name becomes "Display 1", the only entry becomes primary although it is not marked so,
// and 2.0 stays a float in the text, with keys ordered by write_sorted. An empty list yields null
// instead of a message.
TEST(MonitorListJson, ExactShape) {
  EXPECT_EQ(json::write_sorted(monitor_list_json({monitor("", 0, 0, 2880, 1800, false, 2.0)})),
            R"({"current":0,"monitors":[{"height":1800,"id":0,"is_primary":true,"name":"Display 1",)"
            R"("scale_factor":2.0,"width":2880,"x":0,"y":0}],"type":"monitor_list"})");
  EXPECT_TRUE(monitor_list_json({}).is_null());
}

// Empty names are filled as "Display N", with N counting from 1 by position, so the second entry
// becomes "Display 2"; x and y pass through unchanged, negative offsets included.
TEST(MonitorListJson, NamesPositionsAndThePrimaryRule) {
  struct Case {
    std::vector<os::MonitorInfo> monitors;
    std::vector<bool> primary;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      // No primary known: the first entry is primary.
      {{monitor("DP-1", 0, 0, 1920, 1080), monitor("", 1920, 0, 1280, 1024)}, {true, false}, {"DP-1", "Display 2"}},
      // The primary is matched by geometry; a display sharing it is primary too.
      {{monitor("A", -1280, -200, 1280, 1024), monitor("B", 0, 0, 1920, 1080, true), monitor("C", 0, 0, 1920, 1080)},
       {false, true, true},
       {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    auto list = monitor_list_json(c.monitors);
    ASSERT_EQ(list["monitors"].size(), c.monitors.size());
    EXPECT_EQ(list["current"], 0);
    for (size_t i = 0; i < c.monitors.size(); ++i) {
      const auto& e = list["monitors"][i];
      EXPECT_EQ(e["id"], i);
      EXPECT_EQ(e["is_primary"], c.primary[i]) << i;
      EXPECT_EQ(e["name"], c.names[i]);
      EXPECT_EQ(e["x"], c.monitors[i].x);
      EXPECT_EQ(e["y"], c.monitors[i].y);
    }
  }
}

// The teardown callback only counts calls, and SetUp opens the channel, so each test starts with
// handlers attached to an open channel.
class ControllerChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    install_controller_system_control_handler(channel, manager, [this] { ++disconnects; });
    channel->open();
  }
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>("system-control");
  std::shared_ptr<ConnectionManager> manager = std::make_shared<ConnectionManager>();
  int disconnects = 0;
};

// Only a JSON boolean true enables the mode; a string, a number or a missing field turns it off.
// Each message logs and publishes even when the state does not change, with 8000 kbps while on and
// 12000 while off.
TEST_F(ControllerChannel, TransferPriority) {
  struct Case {
    const char* message;
    bool active;
  };
  const Case cases[] = {
      {R"({"type":"file_transfer_priority","active":true})", true},
      {R"({"type":"file_transfer_priority","active":"true"})", false},
      {R"({"type":"file_transfer_priority","active":true})", true},
      {R"({"type":"file_transfer_priority"})", false},
      {R"({"type":"file_transfer_priority","active":1})", false},
  };
  // Subscribing before any delivery lets has_changed report every publication made in the loop.
  auto rx = manager->subscribe();
  for (const auto& c : cases) {
    CaptureStdout();
    channel->deliver_text(c.message);
    EXPECT_EQ(GetCapturedStdout(), std::string("[file-transfer] Transfer priority mode ") +
                                       (c.active ? "enabled" : "disabled") + "\n")
        << c.message;
    EXPECT_EQ(manager->transfer_priority(), c.active) << c.message;
    EXPECT_TRUE(rx.has_changed()) << "published every time: " << c.message;
    EXPECT_EQ(rx.borrow_and_update().bitrate_kbps, c.active ? 8000u : 12000u);
  }
  EXPECT_TRUE(channel->sent_texts().empty());
}

// sentAt comes back as given, whatever its JSON type, and as null when missing; replies are
// written with sorted keys, so the nested object returns as {"a":[true],"b":1}.
TEST_F(ControllerChannel, InputPingIsAnsweredWithTheSameSentAt) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"input_ping"})", R"({"sentAt":null,"type":"input_pong"})"},
      {R"({"type":"input_ping","sentAt":1765600000123})", R"({"sentAt":1765600000123,"type":"input_pong"})"},
      {R"({"type":"input_ping","sentAt":12.5})", R"({"sentAt":12.5,"type":"input_pong"})"},
      {R"({"type":"input_ping","sentAt":"t-1"})", R"({"sentAt":"t-1","type":"input_pong"})"},
      {R"({"sentAt":{"b":1,"a":[true]},"type":"input_ping"})", R"({"sentAt":{"a":[true],"b":1},"type":"input_pong"})"},
  };
  for (const auto& [ping, pong] : cases) {
    channel->clear_sent();
    channel->deliver_text(ping);
    EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{pong}) << ping;
  }
  channel->clear_sent();
  // A binary frame carrying the same JSON is answered the same way, as text.
  channel->deliver_binary(R"({"type":"input_ping","sentAt":7})");
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{R"({"sentAt":7,"type":"input_pong"})"});
}

// Unlike send failures while the host side opens, a failed pong is logged to stderr with the send
// error appended.
TEST_F(ControllerChannel, FailedPongIsLogged) {
  channel->set_fail_sends("Transport channel closed");
  CaptureStderr();
  channel->deliver_text(R"({"type":"input_ping","sentAt":1})");
  EXPECT_EQ(GetCapturedStderr(), "[input-health] Failed to send input pong: Transport channel closed\n");
}

// Each session_disconnect runs the teardown once, with or without a reason, and nothing is sent
// back.
TEST_F(ControllerChannel, SessionDisconnectCallsTheTeardown) {
  channel->deliver_text(R"({"type":"session_disconnect","reason":"user"})");
  channel->deliver_text(R"({"type":"session_disconnect"})");
  EXPECT_EQ(disconnects, 2);
  EXPECT_TRUE(channel->sent_texts().empty());
}

// Anything that is not a JSON object with a known, exactly cased type is ignored with no output,
// including messages the host side handles, such as switch_monitor, and invalid UTF-8 in either
// frame kind; a ping afterwards shows the handler still answers.
TEST_F(ControllerChannel, BadAndForeignMessagesAreDroppedSilentlyAndTheChannelGoesOn) {
  const char* messages[] = {
      "not json",
      "{\"type\":\"input_ping\"",
      "[\"input_ping\"]",
      "\"input_ping\"",
      R"({"kind":"input_ping"})",
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":"unknown"})",
      R"({"type":"INPUT_PING"})",
      R"({"type":"switch_monitor","index":1})",
      R"({"type":"monitor_list"})",
      "{\"type\":\"input_ping\",\"sentAt\":\"\xFF\"}",
  };
  CaptureStdout();
  CaptureStderr();
  for (const char* m : messages) channel->deliver_text(m);
  channel->deliver_binary(std::string("\xC3\x28", 2));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(channel->sent_texts().empty());
  EXPECT_EQ(disconnects, 0);
  EXPECT_FALSE(manager->transfer_priority());

  channel->deliver_text(R"({"type":"input_ping","sentAt":2})");
  EXPECT_EQ(channel->sent_texts().size(), 1u);
}

// nested_arrays(3) is "[[[]]]": depth opening brackets followed by as many closing ones.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ControllerChannel, NestingAndSizeAreBoundedForEveryMessage) {
  // The message object is one level: "sentAt" may hold json::kMaxDepth - 1 more.
  const std::string at_limit = nested_arrays(json::kMaxDepth - 1);
  struct Case {
    const char* name;
    std::string message;
    bool binary;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"at the limit", R"({"type":"input_ping","sentAt":)" + at_limit + "}", false,
       {R"({"sentAt":)" + at_limit + R"(,"type":"input_pong"})"}},
      {"one deeper", R"({"type":"input_ping","sentAt":)" + nested_arrays(json::kMaxDepth) + "}", false, {}},
      // Well within one data-channel message; echoing it once overflowed the stack.
      {"32,000 levels", R"({"type":"input_ping","sentAt":)" + nested_arrays(32000) + "}", false, {}},
      {"32,000 levels as binary", R"({"type":"input_ping","sentAt":)" + nested_arrays(32000) + "}", true, {}},
      {"longer than a data-channel message",
       R"({"type":"input_ping","sentAt":")" + std::string(kMaxDataChannelMessage, 'x') + R"("})", false, {}},
  };
  // Answers are compared whole, so a refused message must send nothing, and the ping after the
  // loop shows that refusals leave the handler working.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel->clear_sent();
    if (c.binary) channel->deliver_binary(c.message);
    else channel->deliver_text(c.message);
    EXPECT_EQ(channel->sent_texts(), c.answer);
  }
  channel->clear_sent();
  channel->deliver_text(R"({"type":"input_ping","sentAt":3})");
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{R"({"sentAt":3,"type":"input_pong"})"});
}

// After the test drops its only shared_ptr the channel must be gone, so the installed handler must
// not keep a strong reference to it; a null teardown is accepted at install.
TEST(ControllerChannelLifetime, HandlerDoesNotKeepTheChannelAlive) {
  auto channel = std::make_shared<FakeDataChannel>("system-control", RTCDataChannel::State::Open);
  std::weak_ptr<FakeDataChannel> weak = channel;
  install_controller_system_control_handler(channel, std::make_shared<ConnectionManager>(), nullptr);
  channel.reset();
  EXPECT_TRUE(weak.expired());
}

// index_tx starts at 0 and index_rx is declared after it so it can subscribe at construction; only
// publications made later show as changed.
class HostChannel : public ::testing::Test {
 protected:
  void install(nlohmann::json list) {
    install_host_made_system_control_handlers(channel, std::move(list), index_tx);
  }
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>("system-control");
  std::shared_ptr<MonitorIndexSender> index_tx = std::make_shared<MonitorIndexSender>(0u);
  MonitorIndexReceiver index_rx = index_tx->subscribe();
};

// Nothing is sent at install; opening logs one line and then sends the monitor list followed by
// host_info, in that order.
TEST_F(HostChannel, OpenSendsTheMonitorListThenHostInfo) {
  auto list = monitor_list_json({monitor("DP-1", 0, 0, 1920, 1080, true)});
  install(list);
  EXPECT_TRUE(channel->sent_texts().empty());
  CaptureStdout();
  channel->open();
  EXPECT_EQ(GetCapturedStdout(), "[SystemControl] DataChannel opened\n");
  EXPECT_EQ(channel->sent_texts(),
            (std::vector<std::string>{json::write_sorted(list), R"({"os":"linux","type":"host_info"})"}));
}

// Uses a real Xvfb display of 1280x720, whose single monitor should appear at the origin, primary,
// with a non-empty name.
TEST_F(HostChannel, MonitorListOfARealDisplay) {
  test::XvfbServer xvfb("1280x720x24");
  xvfb.make_current();
  install(monitor_list_json(os::list_monitors()));
  channel->open();
  auto sent = channel->sent_texts();
  ASSERT_EQ(sent.size(), 2u);
  auto list = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(list["type"], "monitor_list");
  ASSERT_EQ(list["monitors"].size(), 1u);
  const auto& m = list["monitors"][0];
  EXPECT_EQ(m["width"], 1280);
  EXPECT_EQ(m["height"], 720);
  EXPECT_EQ(m["x"], 0);
  EXPECT_EQ(m["y"], 0);
  EXPECT_EQ(m["id"], 0);
  EXPECT_EQ(m["is_primary"], true);
  EXPECT_TRUE(m["name"].is_string() && !m["name"].get<std::string>().empty());
  EXPECT_EQ(sent[1], R"({"os":"linux","type":"host_info"})");
}

// A null list, as monitor_list_json gives for no monitors, leaves only host_info.
TEST_F(HostChannel, WithoutMonitorsOnlyHostInfo) {
  install(nullptr);
  channel->open();
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{R"({"os":"linux","type":"host_info"})"});
}

// Send failures while opening are silent.
TEST_F(HostChannel, FailedSendsAtOpenAreNotLogged) {
  install(monitor_list_json({monitor("", 0, 0, 800, 600)}));
  channel->set_fail_sends("closed");
  CaptureStderr();
  channel->open();
  EXPECT_EQ(GetCapturedStderr(), "");
}

// Only non-negative JSON integers are published: 1.0, -1, a string, null or a missing index are
// dropped, while 7 is published as is. Values past uint32_t, here 2^40, saturate to its maximum.
// Messages of the controller handler's types and garbage publish nothing, and switching logs
// nothing to stdout.
TEST_F(HostChannel, SwitchMonitorPublishesNonNegativeIntegers) {
  install(nullptr);
  channel->open();
  channel->clear_sent();
  struct Case {
    const char* message;
    std::optional<uint32_t> published;
  };
  const Case cases[] = {
      {R"({"type":"switch_monitor","index":1})", 1u},
      {R"({"type":"switch_monitor","index":1.0})", std::nullopt},
      {R"({"type":"switch_monitor","index":-1})", std::nullopt},
      {R"({"type":"switch_monitor","index":"1"})", std::nullopt},
      {R"({"type":"switch_monitor"})", std::nullopt},
      {R"({"type":"switch_monitor","index":null})", std::nullopt},
      {R"({"type":"switch_monitor","index":7})", 7u},  // the capture loop clamps it
      {R"({"type":"switch_monitor","index":0})", 0u},
      {R"({"type":"switch_monitor","index":1099511627776})", std::numeric_limits<uint32_t>::max()},
      {R"({"type":"input_ping","sentAt":1})", std::nullopt},
      {R"({"type":"session_disconnect"})", std::nullopt},
      {R"({"type":"file_transfer_priority","active":true})", std::nullopt},
      {"garbage", std::nullopt},
  };
  CaptureStdout();
  for (const auto& c : cases) {
    channel->deliver_text(c.message);
    if (c.published) {
      ASSERT_TRUE(index_rx.has_changed()) << c.message;
      EXPECT_EQ(index_rx.borrow_and_update(), *c.published) << c.message;
    } else {
      EXPECT_FALSE(index_rx.has_changed()) << c.message;
    }
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(channel->sent_texts().empty());
}

}  // namespace
}  // namespace zvr
