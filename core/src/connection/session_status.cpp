/*
 * Builds what the status commands return: the connection status object from quality settings and
 * metrics, or from a manager's current ones, and the network health object from interface
 * addresses. One process-wide cache holds the last health result with its time, behind a mutex.
 */
#include "connection/session_status.h"

#include <cmath>

#include "connection/connection_manager.h"

namespace zvr {

nlohmann::json connection_status_json(const QualityConfig& q, const NetworkMetrics& m) {
  nlohmann::json out = nlohmann::json::object();
  out["bitrate_limit_kbps"] = q.bitrate_kbps;
  out["color_format"] = q.yuv420 ? "color_yuv420" : "color_yuv444";
  out["connection_type"] = m.is_relay ? "Relay" : "P2PDirect";
  out["file_transfer_enabled"] = false;
  double loss = static_cast<double>(m.loss_rate);
  // JSON cannot hold NaN or infinity, so such a loss becomes null; a loss_rate of 0.25f is written
  // as 0.25.
  out["packet_loss_rate"] = std::isfinite(loss) ? nlohmann::json(loss) : nlohmann::json(nullptr);
  out["rtt_ms"] = m.round_trip_ms;
  out["target_fps"] = q.fps;
  return out;
}

nlohmann::json connection_status_json(const ConnectionManager& manager) {
  QualityConfig q = manager.get_current_quality();
  NetworkMetrics m = manager.get_current_metrics();
  return connection_status_json(q, m);
}

namespace {

bool is_tailscale(const InterfaceAddress& a) {
  std::string name = a.interface_name;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.find("tailscale") != std::string::npos) return true;
  const auto& b = a.bytes;
  if (a.family == InterfaceAddress::Family::V4) return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
  return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

// Checks all 16 bytes, so it means something only for V6 addresses; the caller tests the family
// first.
bool is_ipv6_loopback(const InterfaceAddress& a) {
  for (size_t i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

}  // namespace

nlohmann::json network_health_json(const std::vector<InterfaceAddress>& addresses) {
  bool has_ipv6 = false, has_tailscale = false;
  for (const InterfaceAddress& a : addresses) {
    if (a.family == InterfaceAddress::Family::V6 && !is_ipv6_loopback(a)) has_ipv6 = true;
    if (!has_tailscale && is_tailscale(a)) has_tailscale = true;
  }
  return {{"has_ipv6", has_ipv6}, {"has_tailscale", has_tailscale}};
}

std::optional<nlohmann::json> NetworkHealthCache::lookup(std::chrono::steady_clock::time_point now) const {
  std::lock_guard g(mutex_);
  if (!entry_) return std::nullopt;
  // Truncated to whole seconds: an entry stored 59.9 s earlier has age 59 and is still returned.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry_->first).count();
  if (age > 59) return std::nullopt;
  return entry_->second;
}

void NetworkHealthCache::store(std::chrono::steady_clock::time_point now, nlohmann::json health) {
  std::lock_guard g(mutex_);
  entry_.emplace(now, std::move(health));
}

NetworkHealthCache& network_health_cache() {
  static NetworkHealthCache cache;
  return cache;
}

}  // namespace zvr
