#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/connection_manager.h"

namespace zvr {
namespace {

struct QualityCase {
  uint32_t rtt;
  float loss;
  bool priority;
  uint32_t bitrate, width, height;
};

TEST(DecideQuality, RowsAndBoundaries) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const QualityCase cases[] = {
      {10, 0.0f, false, 12000, 2560, 1440},
      {80, 0.0f, false, 12000, 2560, 1440},
      {81, 0.0f, false, 10000, 2560, 1440},
      {180, 0.0f, false, 10000, 2560, 1440},
      {181, 0.0f, false, 8000, 1920, 1080},
      {10, 0.02f, false, 12000, 2560, 1440},
      {10, 0.03f, false, 8000, 1920, 1080},
      {10, 0.05f, false, 8000, 1920, 1080},
      {10, 0.0501f, false, 6000, 1920, 1080},
      {10, 0.15f, false, 6000, 1920, 1080},
      {10, 0.1501f, false, 4000, 1600, 900},
      {500, 1.0f, false, 4000, 1600, 900},
      {10, nan, false, 12000, 2560, 1440},
      {200, nan, false, 8000, 1920, 1080},
      // Transfer priority caps the bitrate only.
      {10, 0.0f, true, 8000, 2560, 1440},
      {100, 0.0f, true, 8000, 2560, 1440},
      {10, 0.03f, true, 8000, 1920, 1080},
      {10, 0.1f, true, 6000, 1920, 1080},
      {10, 0.2f, true, 4000, 1600, 900},
  };
  for (const auto& c : cases) {
    ConnectionManager m;
    m.set_transfer_priority(c.priority);
    QualityConfig q = m.decide_quality(NetworkMetrics{c.rtt, c.loss, false});
    EXPECT_EQ(q, (QualityConfig{30, c.bitrate, c.width, c.height, true}))
        << "rtt " << c.rtt << " loss " << c.loss << " priority " << c.priority;
  }
}

TEST(ConnectionManager, StartsWithTheInitialValues) {
  ConnectionManager m;
  EXPECT_EQ(m.get_current_metrics(), (NetworkMetrics{10, 0.0f, false}));
  EXPECT_EQ(m.get_current_quality(), (QualityConfig{30, 12000, 2560, 1440, true}));
  EXPECT_FALSE(m.transfer_priority());
  EXPECT_EQ(m.subscribe().borrow(), QualityConfig{});
}

TEST(ConnectionManager, PublishesChangedSettingsToAReceiver) {
  ConnectionManager m;
  auto rx = m.subscribe();
  EXPECT_FALSE(rx.has_changed());

  m.update_metrics({10, 0.0f, false});  // same settings: nothing published
  EXPECT_FALSE(rx.has_changed());

  m.update_metrics({200, 0.0f, true});
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update().bitrate_kbps, 8000u);
  EXPECT_EQ(m.get_current_metrics(), (NetworkMetrics{200, 0.0f, true}));

  m.update_metrics({190, 0.0f, true});  // other metrics, same settings
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(m.get_current_metrics().round_trip_ms, 190u);

  // Priority publishes even when the settings stay the same.
  m.set_transfer_priority(false);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update().bitrate_kbps, 8000u);
  m.set_transfer_priority(true);
  EXPECT_TRUE(rx.has_changed());
}

TEST(ConnectionManager, WithoutReceiverOnlyTheStoredSettingsChange) {
  ConnectionManager m;
  m.update_metrics({10, 0.2f, false});
  EXPECT_EQ(m.get_current_quality().bitrate_kbps, 4000u);
  // A capture loop that subscribes now starts from the channel's older value...
  auto rx = m.subscribe();
  EXPECT_EQ(rx.borrow().bitrate_kbps, 12000u);
  EXPECT_FALSE(rx.has_changed());
  // ...until the next publication.
  m.set_transfer_priority(true);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), (QualityConfig{30, 4000, 1600, 900, true}));
}

RemoteInboundRtpStats video(std::optional<double> rtt, std::optional<double> loss = 0.0) {
  return {kVideoSsrc, rtt, loss};
}

TEST(LinkSmoother, SmoothsTheVideoStreamsEntry) {
  struct Step {
    std::vector<RemoteInboundRtpStats> report;
    uint32_t rtt;
    float loss;
  };
  const NetworkMetrics previous_session{300, 0.3f, true};
  const Step steps[] = {
      {{}, 300, 0.3f},                                   // nothing yet: the values as they are
      {{video(0.0004, 0.9)}, 300, 0.3f},                 // 0 ms: ignored, its loss too
      {{video(0.04, 0.0)}, 40, 0.0f},                    // first sample taken as is
      {{video(0.08, 0.4)}, 50, 0.1f},                    // 0.75 * 40 + 0.25 * 80; 0.25 * 0.4
      {{{kAudioSsrc, 1.0, 1.0}}, 50, 0.1f},              // other streams are not looked at
      {{video(std::nullopt), video(1.0, 1.0)}, 50, 0.1f},  // the first video entry decides
      {{video(-1.0)}, 50, 0.1f},
      {{video(std::nan(""))}, 50, 0.1f},
      {{{kAudioSsrc, 9.0, 0.0}, video(0.0625, 0.1)}, 53, 0.1f},  // 0.75*50 + 0.25*62
      {{video(0.0505, 0.1)}, 52, 0.1f},                         // 52.25
      {{video(0.0625, 0.1)}, 55, 0.1f},                         // 54.6875
  };
  LinkSmoother s;
  NetworkMetrics current = previous_session;
  int i = 0;
  for (const auto& step : steps) {
    current = s.next(step.report, current);
    EXPECT_EQ(current.round_trip_ms, step.rtt) << "step " << i;
    EXPECT_NEAR(current.loss_rate, step.loss, 1e-6) << "step " << i;
    EXPECT_TRUE(current.is_relay) << "step " << i;
    ++i;
  }
}

TEST(RemoteInboundEntries, PicksTheRemoteInboundEntriesOfAReport) {
  auto report = nlohmann::json::parse(R"([
    {"id":"a","type":"outbound-rtp","ssrc":1515585537,"packets-sent":10},
    {"id":"b","type":"remote-inbound-rtp","ssrc":1515585539,"round-trip-time":0.5,"fraction-lost":0.25},
    {"id":"c","type":"remote-inbound-rtp","ssrc":1515585537},
    {"id":"d","type":"remote-inbound-rtp","ssrc":1515585537,"round-trip-time":"x","fraction-lost":null},
    {"id":"e","type":"remote-inbound-rtp","ssrc":-1,"round-trip-time":0.1},
    {"id":"f","type":"remote-inbound-rtp","round-trip-time":0.1},
    {"id":"g","type":"remote-inbound-rtp","ssrc":1515585537,"round-trip-time":0.04,"fraction-lost":0}
  ])");
  auto entries = remote_inbound_rtp_entries(report);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].ssrc, kAudioSsrc);
  EXPECT_EQ(entries[0].round_trip_time_s, 0.5);
  EXPECT_EQ(entries[0].fraction_lost, 0.25);
  EXPECT_EQ(entries[1].ssrc, kVideoSsrc);
  EXPECT_FALSE(entries[1].round_trip_time_s);
  EXPECT_FALSE(entries[2].round_trip_time_s);
  EXPECT_FALSE(entries[2].fraction_lost);
  EXPECT_EQ(entries[3].round_trip_time_s, 0.04);
  EXPECT_EQ(entries[3].fraction_lost, 0.0);
  EXPECT_TRUE(remote_inbound_rtp_entries(nlohmann::json::object()).empty());
  // The first video entry has no round-trip time: the report changes nothing.
  LinkSmoother s;
  EXPECT_EQ(s.next(entries, NetworkMetrics{}), NetworkMetrics{});
}

TEST(LinkSmoother, FollowsTheGivenVideoSsrc) {
  LinkSmoother s(1234);
  NetworkMetrics m = s.next({video(0.5), {1234, 0.0625, 0.25}}, {});
  EXPECT_EQ(m.round_trip_ms, 62u);
  EXPECT_EQ(m.loss_rate, 0.25f);
}

TEST(LinkSmoother, HalvesRoundUpAndHugeValuesSaturate) {
  LinkSmoother a;
  NetworkMetrics m = a.next({video(0.0105)}, {});  // 10
  m = a.next({video(0.0125)}, m);                     // 0.75*10 + 0.25*12 = 10.5
  EXPECT_EQ(m.round_trip_ms, 11u);

  LinkSmoother b;
  EXPECT_EQ(b.next({video(1e12)}, {}).round_trip_ms, std::numeric_limits<uint32_t>::max());
}

TEST(MonitorTask, ReadsEveryIntervalAndEndsWhenTheConnectionCloses) {
  boost::asio::io_context io;
  auto manager = std::make_shared<ConnectionManager>();
  auto open = std::make_shared<std::atomic<bool>>(true);
  int reads = 0;
  auto reader = [&]() -> boost::asio::awaitable<std::vector<RemoteInboundRtpStats>> {
    ++reads;
    if (reads == 2) open->store(false);
    co_return std::vector<RemoteInboundRtpStats>{video(0.2, 0.0)};
  };
  ConnectionManager::spawn_monitor_task(
      manager, io.get_executor(), reader, [open] { return !open->load(); }, kVideoSsrc, std::chrono::milliseconds(5));
  EXPECT_EQ(manager.use_count(), 2);
  io.run_for(std::chrono::seconds(5));  // returns once the task has ended
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(manager->get_current_metrics().round_trip_ms, 200u);
  EXPECT_EQ(manager->get_current_quality().bitrate_kbps, 8000u);
  EXPECT_EQ(manager.use_count(), 1);  // the task let go of the manager
}

TEST(MonitorTask, WithoutStatisticsTheMetricsStayAndChangedPriorityIsRedecided) {
  boost::asio::io_context io;
  auto manager = std::make_shared<ConnectionManager>();
  manager->update_metrics({10, 0.0f, true});
  auto open = std::make_shared<std::atomic<bool>>(true);
  int reads = 0;
  auto reader = [&]() -> boost::asio::awaitable<std::vector<RemoteInboundRtpStats>> {
    if (++reads == 3) open->store(false);
    co_return std::vector<RemoteInboundRtpStats>{};
  };
  ConnectionManager::spawn_monitor_task(
      manager, io.get_executor(), reader, [open] { return !open->load(); }, kVideoSsrc, std::chrono::milliseconds(5));
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(manager->get_current_metrics(), (NetworkMetrics{10, 0.0f, true}));
  EXPECT_EQ(manager->get_current_quality().bitrate_kbps, 12000u);
}

}  // namespace
}  // namespace zvr
