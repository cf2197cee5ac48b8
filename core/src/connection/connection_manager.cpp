/*
 * Turns WebRTC statistics into link metrics and link metrics into stream settings.
 * remote_inbound_rtp_entries extracts per-stream entries from the JSON report, and LinkSmoother
 * keeps exponential averages of round-trip time and loss for one SSRC. ConnectionManager maps the
 * metrics to a bitrate and resolution tier and publishes changed settings on a watch channel. The
 * monitor coroutine repeats wait, check-closed, read, smooth and update for as long as the
 * connection lives. Where both mutexes are held, metrics_mutex_ is always taken before
 * quality_mutex_.
 */
#include "connection/connection_manager.h"

#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime.h"

namespace zvr {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Seconds to whole milliseconds, truncated; below zero or NaN give 0, too large gives the maximum.
uint32_t seconds_to_ms(double seconds) {
  // Example: 0.0425 s gives 42.5, which truncates to 42 ms. NaN fails the next comparison and so
  // gives 0.
  double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;
  if (ms >= 4294967295.0) return kU32Max;
  return static_cast<uint32_t>(ms);
}

// Nearest integer, halves up; out of range saturates.
uint32_t round_ms(float ms) {
  float r = std::round(ms);
  if (!(r > 0.0f)) return 0;
  // 2^32 is exactly representable as a float while 2^32−1 is not. The largest float below 2^32 is
  // 4294967040, which fits in uint32_t, so comparing against 2^32 is exact.
  if (r >= 4294967296.0f) return kU32Max;
  return static_cast<uint32_t>(r);
}

// Double to float without leaving the float range (that conversion is undefined).
float to_f32(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // NaN fails both comparisons and passes through unchanged.
  if (x > kMax) return std::numeric_limits<float>::infinity();
  if (x < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

}  // namespace

std::vector<RemoteInboundRtpStats> remote_inbound_rtp_entries(const nlohmann::json& report) {
  std::vector<RemoteInboundRtpStats> out;
  if (!report.is_array()) return out;
  // Accepts integer and floating JSON numbers alike; any other type, or a missing key, reads as
  // absent.
  auto number = [](const nlohmann::json& e, const char* key) -> std::optional<double> {
    auto it = e.find(key);
    if (it == e.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  for (const nlohmann::json& e : report) {
    if (!e.is_object()) continue;
    auto type = e.find("type");
    if (type == e.end() || *type != "remote-inbound-rtp") continue;
    auto ssrc = e.find("ssrc");
    // Only a non-negative integer up to 2^32−1 counts. A negative, fractional or oversized ssrc
    // drops the whole entry.
    if (ssrc == e.end() || !ssrc->is_number_unsigned() || ssrc->get<uint64_t>() > kU32Max) continue;
    out.push_back({static_cast<uint32_t>(ssrc->get<uint64_t>()), number(e, "round-trip-time"),
                   number(e, "fraction-lost")});
  }
  return out;
}

NetworkMetrics LinkSmoother::next(const std::vector<RemoteInboundRtpStats>& report, const NetworkMetrics& current) {
  for (const RemoteInboundRtpStats& e : report) {
    if (e.ssrc != video_ssrc_) continue;
    // The first entry of the video stream decides, with or without a round-trip time.
    if (e.round_trip_time_s) {
      uint32_t ms = seconds_to_ms(*e.round_trip_time_s);
      if (ms > 0) {
        float sample = static_cast<float>(ms);
        // Each new sample has weight 0.25. Example: an average of 100 ms and a sample of 140 ms
        // give 75 + 35 = 110 ms. The first sample is taken as it is.
        rtt_ms_ = rtt_ms_ ? 0.75f * *rtt_ms_ + 0.25f * sample : sample;
        // Loss is averaged only together with a positive RTT sample. A report whose RTT rounds
        // down to 0 ms leaves both averages unchanged.
        float loss = to_f32(e.fraction_lost.value_or(0.0));
        loss_ = loss_ ? 0.75f * *loss_ + 0.25f * loss : loss;
      }
    }
    break;
  }
  // Fields the smoother has not yet seen keep their current values, so early reports do not reset
  // stored metrics.
  NetworkMetrics out = current;
  if (rtt_ms_) out.round_trip_ms = round_ms(*rtt_ms_);
  if (loss_) out.loss_rate = *loss_;
  return out;
}

ConnectionManager::ConnectionManager() : quality_sender_(QualityConfig{}) {}

util::WatchReceiver<QualityConfig> ConnectionManager::subscribe() const { return quality_sender_.subscribe(); }

QualityConfig ConnectionManager::decide_quality(const NetworkMetrics& m) const {
  QualityConfig q;  // 30 fps, 4:2:0
  // Thresholds are strict. Loss of exactly 0.05 falls to the 8000 kbit/s tier, and a 100 ms RTT
  // with no loss picks 10000 kbit/s at 2560×1440.
  if (m.loss_rate > 0.15f) {
    q.bitrate_kbps = 4000, q.width = 1600, q.height = 900;
  } else if (m.loss_rate > 0.05f) {
    q.bitrate_kbps = 6000, q.width = 1920, q.height = 1080;
  } else if (m.loss_rate > 0.02f || m.round_trip_ms > 180) {
    q.bitrate_kbps = 8000, q.width = 1920, q.height = 1080;
  } else if (m.round_trip_ms > 80) {
    q.bitrate_kbps = 10000, q.width = 2560, q.height = 1440;
  } else {
    q.bitrate_kbps = 12000, q.width = 2560, q.height = 1440;
  }
  // The cap lowers only the two top tiers to 8000 kbit/s and leaves their 1440p resolution
  // unchanged.
  if (transfer_priority() && q.bitrate_kbps > 8000) q.bitrate_kbps = 8000;
  return q;
}

NetworkMetrics ConnectionManager::get_current_metrics() const {
  std::lock_guard g(metrics_mutex_);
  return metrics_;
}

QualityConfig ConnectionManager::get_current_quality() const {
  std::lock_guard g(quality_mutex_);
  return quality_;
}

void ConnectionManager::publish_locked(const QualityConfig& q) {
  // Without a capture loop listening the channel keeps its older value and version.
  if (quality_sender_.receiver_count() > 0) quality_sender_.send(q);
}

void ConnectionManager::update_metrics(NetworkMetrics metrics) {
  // Holding metrics_mutex_ while taking quality_mutex_ follows the required lock order.
  // decide_quality reads only the atomic flag, so it needs neither lock.
  std::lock_guard mg(metrics_mutex_);
  metrics_ = metrics;
  QualityConfig q = decide_quality(metrics);
  std::lock_guard qg(quality_mutex_);
  // Identical settings are not republished, so receivers wake only on a real change.
  if (q == quality_) return;
  quality_ = q;
  publish_locked(q);
}

void ConnectionManager::set_transfer_priority(bool active) {
  transfer_priority_.store(active, std::memory_order_relaxed);
  // get_current_metrics releases metrics_mutex_ before quality_mutex_ is taken, so the locks are
  // never nested in the wrong order.
  QualityConfig q = decide_quality(get_current_metrics());
  std::lock_guard qg(quality_mutex_);
  quality_ = q;
  publish_locked(q);
}

void ConnectionManager::spawn_monitor_task(std::shared_ptr<ConnectionManager> manager,
                                           boost::asio::any_io_executor executor, StatsReader read_stats,
                                           std::function<bool()> connection_closed, uint32_t video_ssrc,
                                           std::chrono::milliseconds interval) {
  // The lambda captures nothing and takes everything by value. Its arguments are therefore stored
  // in the coroutine frame and outlive this function's return.
  auto task = [](std::shared_ptr<ConnectionManager> manager, StatsReader read_stats,
                 std::function<bool()> closed, uint32_t video_ssrc,
                 std::chrono::milliseconds interval) -> boost::asio::awaitable<void> {
    LinkSmoother smoother(video_ssrc);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      // Waiting comes before reading, so the first read happens one interval after the start.
      timer.expires_after(interval);
      co_await timer.async_wait(boost::asio::use_awaitable);
      // The closed check runs after each wait, so a connection that closes mid-interval is noticed
      // at the next tick.
      if (closed()) co_return;
      std::vector<RemoteInboundRtpStats> report = co_await read_stats();
      manager->update_metrics(smoother.next(report, manager->get_current_metrics()));
    }
  };
  spawn_task(executor,
             task(std::move(manager), std::move(read_stats), std::move(connection_closed), video_ssrc, interval),
             "connection monitor");
}

}  // namespace zvr
