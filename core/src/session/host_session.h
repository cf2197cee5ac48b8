// The host's side of a controller's call: answering the offer, the connection's handlers, the
// candidates in both directions and the session commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "connection/ice_servers.h"
#include "webrtc/peer_connection.h"

namespace zvr {

class CoreEngine;

// handle_remote_offer_as_host: the answer SDP text, or the error text for the page.
// `turn_servers`: the page's entries as the command layer read them (nullopt: none sent).
boost::asio::awaitable<CommandOutcome> handle_remote_offer_as_host(
    std::shared_ptr<CoreEngine> engine, std::string offer_sdp, std::optional<std::vector<TurnServerConfig>> turn_servers,
    std::optional<std::string> remote_id);


// add_ice_candidate_to_native (body apply_ice_candidate): null, or an error text.
boost::asio::awaitable<CommandOutcome> add_ice_candidate_to_native(std::shared_ptr<CoreEngine> engine,
                                                                   std::string candidate_str);

// generate_local_sdp_offer: an offer SDP text of a fresh connection with the host's input channels.
boost::asio::awaitable<CommandOutcome> generate_local_sdp_offer(
    std::shared_ptr<CoreEngine> engine, std::optional<std::vector<TurnServerConfig>> turn_servers);


namespace session {

// The monitor_list message a new session sends on its own system-control channel. By default
// built from os::list_monitors(); the test harnesses without a display install a fixed one.
void set_monitor_list_provider(std::function<nlohmann::json()> provider);

// Reads a raw "turnServers" value (absent or null: none) by the command layer's strict rules, for
// callers that hold the page's JSON rather than the command layer's reading; the error's message
// is the rejection text.
Result<std::optional<std::vector<TurnServerConfig>>> read_turn_servers_value(const std::optional<nlohmann::json>& value);

// The controller's session_disconnect: ends the session if `pc` is still the active one.
// Returns false (and changes nothing) for a stale session.
boost::asio::awaitable<bool> end_session_on_client_logout(std::shared_ptr<CoreEngine> engine,
                                                          std::shared_ptr<RTCPeerConnection> pc,
                                                          std::shared_ptr<std::atomic<bool>> session_running);

// Empties the engine's file-transfer fields, one lock at a time, in their fixed order.
void clear_file_transfer_fields(CoreEngine& engine);

// The candidate handed to the page: "candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"
// in that order, absent values null.
nlohmann::ordered_json candidate_page_payload(const IceCandidateInit& c);
// The candidate text sent by signaling: sorted keys "candidate", "sdpMLineIndex", "sdpMid".
std::string candidate_signaling_text(const IceCandidateInit& c);

}  // namespace session
}  // namespace zvr
