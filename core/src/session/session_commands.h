// Page commands of the host session: disconnect, status, network health, diagnostic, simulation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "connection/session_status.h"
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

// The system's interface list in the form the health check reads.
std::vector<InterfaceAddress> to_health_addresses(const std::vector<os::InterfaceAddress>& list);

// The shortest decimal text that reads back as the same 32-bit float ("0.05", "0").
std::string shortest_float(float v);

}  // namespace session
}  // namespace zvr
