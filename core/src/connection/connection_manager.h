// Link monitor and quality chooser of the host. One per process (CoreEngine::connection_manager);
// every session uses it, so metrics, settings and the transfer-priority flag carry over.
//
// Thread-safe: every method may be called from any thread. No method blocks beyond a short lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/quality.h"
#include "connection/stream_ids.h"
#include "util/channels.h"

namespace zvr {

// One remote-inbound-rtp entry of a statistics report: what the controller reports about one of
// the host's outgoing streams.
struct RemoteInboundRtpStats {
  uint32_t ssrc = 0;
  std::optional<double> round_trip_time_s;  // "round-trip-time"
  std::optional<double> fraction_lost;      // "fraction-lost"; absent counts as 0
};

// The remote-inbound-rtp entries of a statistics report given as a JSON array of entry objects
// ({"type":"remote-inbound-rtp","ssrc":...,"round-trip-time":...,"fraction-lost":...}), in report
// order. Entries without a usable "ssrc" are left out; fields of another JSON type count as absent.
std::vector<RemoteInboundRtpStats> remote_inbound_rtp_entries(const nlohmann::json& report);

// The smoothing of the link monitor, one per monitor task (starts empty). It looks at the first
// entry of the host's main video stream, `video_ssrc`.
class LinkSmoother {
 public:
  explicit LinkSmoother(uint32_t video_ssrc = kVideoSsrc) : video_ssrc_(video_ssrc) {}

  // Feeds one report (its remote-inbound-rtp entries in report order) and gives the metrics to
  // store: the smoothed values, or the current ones while nothing usable was seen; `is_relay` is
  // always the current one.
  NetworkMetrics next(const std::vector<RemoteInboundRtpStats>& report, const NetworkMetrics& current);

 private:
  uint32_t video_ssrc_;
  std::optional<float> rtt_ms_;
  std::optional<float> loss_;
};

class ConnectionManager {
 public:
  ConnectionManager();

  // A receiver for the capture loop; the current settings count as already seen by it.
  util::WatchReceiver<QualityConfig> subscribe() const;

  // The settings for `metrics`, with the bitrate capped while a transfer has priority.
  QualityConfig decide_quality(const NetworkMetrics& metrics) const;

  NetworkMetrics get_current_metrics() const;
  QualityConfig get_current_quality() const;
  bool transfer_priority() const { return transfer_priority_.load(std::memory_order_relaxed); }

  // Stores the metrics and, when the decided settings differ from the stored ones, stores them
  // and publishes them to the capture loop (only while a receiver exists).
  void update_metrics(NetworkMetrics metrics);

  // Stores the flag, re-decides from the current metrics, stores and publishes the settings even
  // when they did not change.
  void set_transfer_priority(bool active);

  // Reads the remote-inbound-rtp entries of the session's peer connection (report order; empty
  // when the report has none or cannot be had). Must not throw except on cancellation.
  using StatsReader = std::function<boost::asio::awaitable<std::vector<RemoteInboundRtpStats>>()>;

  // Starts the link monitor of one session on `executor` and returns at once. Every `interval`
  // it asks `connection_closed` (true once the peer connection is closed: the task ends and lets
  // go of everything it holds, the callbacks included), reads the stats, smooths the entry of
  // `video_ssrc` and calls update_metrics. The first read happens one interval after the start.
  static void spawn_monitor_task(std::shared_ptr<ConnectionManager> manager,
                                 boost::asio::any_io_executor executor, StatsReader read_stats,
                                 std::function<bool()> connection_closed, uint32_t video_ssrc = kVideoSsrc,
                                 std::chrono::milliseconds interval = std::chrono::seconds(1));

 private:
  void publish_locked(const QualityConfig& q);

  mutable std::mutex metrics_mutex_;  // taken before quality_mutex_ where both are held
  NetworkMetrics metrics_;
  mutable std::mutex quality_mutex_;
  QualityConfig quality_;
  util::WatchSender<QualityConfig> quality_sender_;
  std::atomic<bool> transfer_priority_{false};
};

}  // namespace zvr
