#include "session/session_commands.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cmath>

#include "engine.h"
#include "session/host_session.h"
#include "session/session_events.h"
#include "session/session_plugs.h"
#include "webrtc/peer_connection.h"

namespace zvr {

namespace asio = boost::asio;

namespace session {

nlohmann::json connection_status_json(const QualityConfig& q, const NetworkMetrics& m) {
  nlohmann::json j;
  j["bitrate_limit_kbps"] = q.bitrate_kbps;
  j["color_format"] = q.yuv420 ? "color_yuv420" : "color_yuv444";
  j["connection_type"] = m.is_relay ? "Relay" : "P2PDirect";
  j["file_transfer_enabled"] = false;
  double loss = static_cast<double>(m.loss_rate);
  j["packet_loss_rate"] = std::isfinite(loss) ? nlohmann::json(loss) : nlohmann::json();
  j["rtt_ms"] = m.round_trip_ms;
  j["target_fps"] = q.fps;
  return j;
}

nlohmann::json network_health(const std::vector<os::InterfaceAddress>& addresses) {
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool has_ipv6 = false, has_tailscale = false;
  for (const auto& a : addresses) {
    if (a.ipv6 && a.bytes != kLoopback6) has_ipv6 = true;
  }
  for (const auto& a : addresses) {
    std::string name = a.interface_name;
    for (auto& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    bool hit = name.find("tailscale") != std::string::npos;
    if (!a.ipv6 && a.bytes[0] == 100 && a.bytes[1] >= 64 && a.bytes[1] <= 127) hit = true;
    if (a.ipv6 && a.bytes[0] == 0xfd && a.bytes[1] == 0x7a && a.bytes[2] == 0x11 && a.bytes[3] == 0x5c &&
        a.bytes[4] == 0xa1 && a.bytes[5] == 0xe0) {
      hit = true;
    }
    if (hit) {
      has_tailscale = true;
      break;
    }
  }
  return {{"has_ipv6", has_ipv6}, {"has_tailscale", has_tailscale}};
}

Result<nlohmann::json> NetworkHealthCache::get_or_compute(
    Clock::time_point now, const std::function<Result<std::vector<os::InterfaceAddress>>()>& read) {
  {
    std::lock_guard g(mutex_);
    if (cached_ && std::chrono::duration_cast<std::chrono::seconds>(now - cached_->first).count() < 60) {
      return cached_->second;
    }
  }
  auto list = read();
  if (!list) return list.error();
  auto health = network_health(*list);
  std::lock_guard g(mutex_);
  cached_ = std::pair{now, health};
  return health;
}

NetworkHealthCache& NETWORK_HEALTH_CACHE() {
  static NetworkHealthCache cache;
  return cache;
}

std::string shortest_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace session

asio::awaitable<CommandOutcome> disconnect_active_webrtc_session(std::shared_ptr<CoreEngine> engine) {
  engine->webrtc_active->store(false, std::memory_order_release);
  engine->remote_id->set("");
  session::clear_file_transfer_fields(*engine);
  std::shared_ptr<RTCPeerConnection> taken;
  {
    std::lock_guard g(engine->active_peer_connection.mutex);
    taken = std::move(engine->active_peer_connection.value);
    engine->active_peer_connection.value = nullptr;
  }
  if (taken) {
    auto r = co_await taken->close();
    if (!r) co_return CommandOutcome::failure("關閉 WebRTC session 失敗: " + r.error().message());
  }
  co_return CommandOutcome::success(nullptr);
}

asio::awaitable<CommandOutcome> get_connection_status(std::shared_ptr<CoreEngine> engine) {
  auto [quality, metrics] = co_await session::current_quality_and_metrics(*engine);
  co_return CommandOutcome::success(session::connection_status_json(quality, metrics));
}

asio::awaitable<CommandOutcome> check_network_health(std::shared_ptr<CoreEngine>) {
  auto r = session::NETWORK_HEALTH_CACHE().get_or_compute(std::chrono::steady_clock::now(),
                                                          [] { return os::list_interface_addresses(); });
  if (!r) co_return CommandOutcome::failure(r.error().message());
  co_return CommandOutcome::success(std::move(r).value());
}

asio::awaitable<CommandOutcome> run_connection_diagnostic(std::shared_ptr<CoreEngine>) {
  session::out_line("[DEBUG] 執行連線診斷");
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return CommandOutcome::success(
      {{"nat_type", "nat_type_cone"}, {"stun_dns_resolved", true}, {"suggested_action", "action_none"}});
}

asio::awaitable<CommandOutcome> trigger_network_simulation(std::shared_ptr<CoreEngine> engine, uint32_t rtt_ms,
                                                           float loss_rate, bool is_relay) {
  session::out_line("[DEBUG] 收到網路模擬請求: " + std::to_string(rtt_ms) + " ms, " + session::shortest_float(loss_rate) +
                    "%, relay: " + (is_relay ? "true" : "false"));
  co_await session::update_metrics(*engine, NetworkMetrics{rtt_ms, loss_rate, is_relay});
  co_return CommandOutcome::success("ok");
}

}  // namespace zvr
