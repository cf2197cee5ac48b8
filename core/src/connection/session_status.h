// What the session's status commands report, as pure functions of their inputs: the status object
// of the connection manager and the network health object of the host's interface addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/quality.h"

namespace zvr {

class ConnectionManager;

// {"bitrate_limit_kbps","color_format","connection_type","file_transfer_enabled",
//  "packet_loss_rate","rtt_ms","target_fps"}; a loss that is not finite is written as null.
nlohmann::json connection_status_json(const QualityConfig& quality, const NetworkMetrics& metrics);

// Reads the manager's settings, then (after letting go of them) its metrics.
nlohmann::json connection_status_json(const ConnectionManager& manager);

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  enum class Family { V4, V6 };
  std::string interface_name;
  Family family = Family::V4;
  std::array<uint8_t, 16> bytes{};  // V4 uses the first 4 bytes, network order
};

// {"has_ipv6": any IPv6 address but ::1, "has_tailscale": an interface name containing
// "tailscale" (ASCII case-insensitive), an IPv4 address in 100.64.0.0/10 or an IPv6 address in
// fd7a:115c:a1e0::/48}.
nlohmann::json network_health_json(const std::vector<InterfaceAddress>& addresses);

// The process-wide cache of the last health result, reused while it is at most 59 whole seconds
// old. Never held while the interfaces are read: two callers may both compute and store.
class NetworkHealthCache {
 public:
  std::optional<nlohmann::json> lookup(std::chrono::steady_clock::time_point now) const;
  void store(std::chrono::steady_clock::time_point now, nlohmann::json health);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> entry_;
};
NetworkHealthCache& network_health_cache();

}  // namespace zvr
