/*
 * Maps each engine event to a page event with a visitor. Signaling log lines and status go out as
 * their plain strings, the other signaling kinds become an object whose keys are written sorted
 * and sent as one JSON string under "native-signaling-message", and a login request maps to
 * nothing. forward_engine_events reads the broadcast in a loop, starting the login flow for login
 * requests and emitting the rest.
 */
#include "event_bridge.h"

#include <iostream>

#include "page_events.h"
#include "util/json.h"

namespace zvr::desktop {

namespace {

using nlohmann::json;

// An absent value becomes JSON null, so the key is always written, as null, rather than left out.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

PageEvent message(json object) {
  // The payload is the serialized text wrapped as a JSON string, not a nested object: the page
  // receives text it has to parse.
  return {"native-signaling-message", json(zvr::json::write_sorted(object))};
}

struct ToPage {
  std::optional<PageEvent> operator()(const engine_event::SignalingLog& e) const {
    return PageEvent{"native-signaling-log", e.line};
  }
  std::optional<PageEvent> operator()(const engine_event::SignalingStatus& e) const {
    return PageEvent{"native-signaling-status", e.status};
  }
  std::optional<PageEvent> operator()(const engine_event::Offer& e) const {
    return message({{"pin", e.pin}, {"sdp", e.sdp}, {"sessionId", opt(e.session_id)}, {"source", e.source},
                    {"type", "offer"}});
  }
  std::optional<PageEvent> operator()(const engine_event::Answer& e) const {
    return message({{"sdp", e.sdp}, {"sessionId", opt(e.session_id)}, {"source", e.source}, {"type", "answer"}});
  }
  std::optional<PageEvent> operator()(const engine_event::Ice& e) const {
    return message(
        {{"candidate", e.candidate}, {"sessionId", opt(e.session_id)}, {"source", e.source}, {"type", "ice"}});
  }
  std::optional<PageEvent> operator()(const engine_event::ServerError& e) const {
    return message({{"message", e.message}, {"type", "error"}});
  }
  std::optional<PageEvent> operator()(const engine_event::CustomRequestLogs& e) const {
    return message({{"source", e.source}, {"target", e.target}, {"type", "custom_request_logs"}});
  }
  std::optional<PageEvent> operator()(const engine_event::LoginRequired& e) const {
    return message(
        {{"platform", opt(e.platform)}, {"reason", e.reason}, {"source", e.source}, {"type", "login_required"}});
  }
  std::optional<PageEvent> operator()(const engine_event::LoginResult& e) const {
    return message({{"message", e.message}, {"sessionId", opt(e.session_id)}, {"source", e.source},
                    {"success", e.success}, {"type", "login_result"}});
  }
  std::optional<PageEvent> operator()(const engine_event::LoginInput&) const { return std::nullopt; }
};

}  // namespace

std::optional<PageEvent> page_event_for(const EngineEvent& event) { return std::visit(ToPage{}, event); }

boost::asio::awaitable<void> forward_engine_events(std::shared_ptr<CoreEngine> engine,
                                                   util::BroadcastReceiver<EngineEvent> events) {
  using Status = util::BroadcastResult<EngineEvent>::Status;
  for (;;) {
    auto r = co_await events.recv();
    if (r.status == Status::Closed) co_return;
    // On Lagged, r.lagged counts the events this receiver lost; they are logged and not replayed.
    if (r.status == Status::Lagged) {
      std::cerr << "[Shell] event bridge fell behind, skipped " << r.lagged << " events\n";
      continue;
    }
    if (r.status != Status::Value) continue;
    // Login requests are checked before page_event_for, which would answer nullopt for them; the
    // request is moved out since r is not used afterwards.
    if (auto* login = std::get_if<engine_event::LoginInput>(&*r.value)) {
      start_remote_login(engine, std::move(*login));
      continue;
    }
    if (auto page = page_event_for(*r.value)) emit_page_event(page->name, page->payload);
  }
}

}  // namespace zvr::desktop
