/*
 * Runs the page's session commands as coroutines over the engine. Disconnect takes the connection
 * out of the active slot and ends it with a notice to the controller. Status reads the connection
 * manager. Health reads the system's interfaces through a time-keyed cache. Simulation writes the
 * given metrics into the connection manager.
 */
#include "session/session_commands.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "connection/connection_manager.h"
#include "engine.h"
#include "session/active_connection.h"
#include "session/host_session.h"
#include "session/session_end.h"
#include "session/session_events.h"
#include "webrtc/peer_connection.h"

namespace zvr {

namespace asio = boost::asio;

namespace session {

// Order is kept, and name and bytes are copied as they are; the family comes only from the ipv6
// flag, so anything not flagged ipv6 becomes V4.
std::vector<InterfaceAddress> to_health_addresses(const std::vector<os::InterfaceAddress>& list) {
  std::vector<InterfaceAddress> out;
  out.reserve(list.size());
  for (const auto& a : list) {
    InterfaceAddress b;
    b.interface_name = a.interface_name;
    b.family = a.ipv6 ? InterfaceAddress::Family::V6 : InterfaceAddress::Family::V4;
    b.bytes = a.bytes;
    out.push_back(std::move(b));
  }
  return out;
}

// std::to_chars with no format or precision gives the shortest text that reads back as the same
// float, e.g. 1.5f gives "1.5"; 64 bytes is more room than any float's text needs.
std::string shortest_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace session

// Only a session actually taken from the slot is ended, so a second call finds the slot empty and
// succeeds with null without doing anything.
asio::awaitable<CommandOutcome> disconnect_active_webrtc_session(std::shared_ptr<CoreEngine> engine) {
  if (auto taken = session::leave_active_slot(*engine)) {
    auto r = co_await session::end_session(taken, session::SessionEndReason::Disconnected);
    if (!r) co_return CommandOutcome::failure("關閉 WebRTC session 失敗: " + r.error().message());
  }
  co_return CommandOutcome::success(nullptr);
}

asio::awaitable<CommandOutcome> get_connection_status(std::shared_ptr<CoreEngine> engine) {
  co_return CommandOutcome::success(connection_status_json(*engine->connection_manager));
}

asio::awaitable<CommandOutcome> check_network_health(std::shared_ptr<CoreEngine>) {
  auto now = std::chrono::steady_clock::now();
  // A hit returns the stored JSON and skips the interface read entirely.
  if (auto cached = network_health_cache().lookup(now)) co_return CommandOutcome::success(std::move(*cached));
  // The cache is not held while the interfaces are read.
  auto list = os::list_interface_addresses();
  if (!list) co_return CommandOutcome::failure(list.error().message());
  auto health = network_health_json(session::to_health_addresses(*list));
  // Stored under `now` from before the read, so the entry's age counts from when the request
  // began.
  network_health_cache().store(now, health);
  co_return CommandOutcome::success(std::move(health));
}

asio::awaitable<CommandOutcome> run_connection_diagnostic(std::shared_ptr<CoreEngine>) {
  session::out_line("[DEBUG] 執行連線診斷");
  // Waits one second on the coroutine's own executor without blocking its thread, then returns a
  // fixed object.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return CommandOutcome::success(
      {{"nat_type", "nat_type_cone"}, {"stun_dns_resolved", true}, {"suggested_action", "action_none"}});
}

asio::awaitable<CommandOutcome> trigger_network_simulation(std::shared_ptr<CoreEngine> engine, uint32_t rtt_ms,
                                                           float loss_rate, bool is_relay) {
  session::out_line("[DEBUG] 收到網路模擬請求: " + std::to_string(rtt_ms) + " ms, " + session::shortest_float(loss_rate) +
                    "%, relay: " + (is_relay ? "true" : "false"));
  // The three values reach the connection manager exactly as given; the "%" exists only in the log
  // line.
  engine->connection_manager->update_metrics(NetworkMetrics{rtt_ms, loss_rate, is_relay});
  co_return CommandOutcome::success("ok");
}

}  // namespace zvr
