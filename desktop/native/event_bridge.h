// Turns the engine's events into page events. Runs as one task for the life of the process; when
// it falls behind the bus it skips what it lost and goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine.h"

namespace zvr::desktop {

struct PageEvent {
  std::string name;
  nlohmann::json payload;
  bool operator==(const PageEvent&) const = default;
};

// The page event for one engine event; nullopt for a login request, which starts a task instead.
std::optional<PageEvent> page_event_for(const EngineEvent& event);

// Delivers every event of `events` through zvr::emit_page_event until the bus closes.
boost::asio::awaitable<void> forward_engine_events(std::shared_ptr<CoreEngine> engine,
                                                   util::BroadcastReceiver<EngineEvent> events);

// Starts the remote-login flow for one request (command_table.cpp); returns at once.
void start_remote_login(std::shared_ptr<CoreEngine> engine, engine_event::LoginInput request);

}  // namespace zvr::desktop
