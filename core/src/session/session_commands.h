// Page commands of the host session: disconnect, status, network health, diagnostic, simulation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "command.h"
#include "connection/quality.h"
#include "core_error.h"
#include "os/interface_addresses.h"

namespace zvr {

class CoreEngine;

boost::asio::awaitable<CommandOutcome> disconnect_active_webrtc_session(std::shared_ptr<CoreEngine> engine);
boost::asio::awaitable<CommandOutcome> get_connection_status(std::shared_ptr<CoreEngine> engine);
boost::asio::awaitable<CommandOutcome> check_network_health(std::shared_ptr<CoreEngine> engine);
boost::asio::awaitable<CommandOutcome> run_connection_diagnostic(std::shared_ptr<CoreEngine> engine);
boost::asio::awaitable<CommandOutcome> trigger_network_simulation(std::shared_ptr<CoreEngine> engine, uint32_t rtt_ms,
                                                                  float loss_rate, bool is_relay);

namespace session {

// The status object of get_connection_status.
nlohmann::json connection_status_json(const QualityConfig& quality, const NetworkMetrics& metrics);

// {"has_ipv6", "has_tailscale"} of an interface list.
nlohmann::json network_health(const std::vector<os::InterfaceAddress>& addresses);

// A result reused for 59 whole seconds of age at most. The lock is never held while computing.
class NetworkHealthCache {
 public:
  using Clock = std::chrono::steady_clock;
  Result<nlohmann::json> get_or_compute(Clock::time_point now,
                                        const std::function<Result<std::vector<os::InterfaceAddress>>()>& read);

 private:
  std::mutex mutex_;
  std::optional<std::pair<Clock::time_point, nlohmann::json>> cached_;
};
NetworkHealthCache& NETWORK_HEALTH_CACHE();

// The shortest decimal text that reads back as the same 32-bit float ("0.05", "0").
std::string shortest_float(float v);

}  // namespace session
}  // namespace zvr
