// The host ending a session: the controller is told why on the session's "system-control"
// channels before the connection closes, so that it stops instead of calling again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core_error.h"

namespace zvr {

class RTCPeerConnection;

namespace session {

// Why the host ends a session, as the controller reads it in "reason".
enum class SessionEndReason {
  Disconnected,  // the host's user (or the host quitting) ended it
  Replaced,      // a newer offer took the host over
};

const char* session_end_reason_name(SessionEndReason reason);

// {"reason":<name>,"type":"session_end"}
std::string session_end_text(SessionEndReason reason);

// Queues the notice on every open "system-control" channel of `pc` (the host's own and the
// controller's); returns on how many it was queued. Never blocks.
int send_session_end(const RTCPeerConnection& pc, SessionEndReason reason);

// Tells the controller why, then closes `pc`. The close resets a channel's stream only after
// what was queued on it has gone out, and waits (bounded) for the peer to see the resets, so the
// notice arrives before any channel closes.
boost::asio::awaitable<Result<void>> end_session(std::shared_ptr<RTCPeerConnection> pc, SessionEndReason reason);

}  // namespace session
}  // namespace zvr
