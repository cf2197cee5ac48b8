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

#include "connection/quality.h"
#include "connection/stream_ids.h"
#include "util/channels.h"

namespace zvr {

// One remote-inbound-rtp entry of a statistics report: what the controller reports about one of
// the host's outgoing streams.
struct RemoteInboundRtpStats {
  uint32_t ssrc = 0;
  std::optional<double> round_trip_time_s;  // "round-trip-time"
  std::optional<double> fraction_lost;      // "fraction-lost"
};

// The smoothing of the link monitor, one per monitor task (starts empty).
class LinkSmoother {
 public:
  // Feeds one report (its remote-inbound-rtp entries in report order) and gives the metrics to
  // store: the smoothed values, or the current ones while nothing usable was seen; `is_relay` is
  // always the current one.
  NetworkMetrics next(const std::vector<RemoteInboundRtpStats>& report, const NetworkMetrics& current);

 private:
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
  // it checks `connection_open` (false once the peer connection is closed: the task ends and lets
  // go of everything it holds), reads the stats, smooths the entry of kVideoSsrc and calls
  // update_metrics. The first read happens one interval after the start.
  static void spawn_monitor_task(std::shared_ptr<ConnectionManager> manager,
                                 boost::asio::any_io_executor executor, StatsReader read_stats,
                                 std::shared_ptr<const std::atomic<bool>> connection_open,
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
