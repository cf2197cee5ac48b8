// The host ending a session: the controller is told why on the session's "system-control"
// channels before the connection closes, so that it stops instead of calling again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "webrtc/data_channel.h"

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

// The channels that took the notice, each with what its transport will have taken once the
// notice has reached it (nullopt: unknown).
struct SessionEndSent {
  std::vector<std::shared_ptr<RTCDataChannel>> channels;
  std::vector<std::optional<uint64_t>> taken_once_sent;
};

// Queues the notice on every open "system-control" channel of `pc` (the host's own and the
// controller's). Never blocks.
SessionEndSent send_session_end(const RTCPeerConnection& pc, SessionEndReason reason);

// Tells the controller why, waits until the notices have reached the SCTP association (at most
// kSessionEndFlushLimit), then closes `pc`: every stream is reset only after the notices went
// out, so the controller reads them before its channels close.
boost::asio::awaitable<Result<void>> end_session(std::shared_ptr<RTCPeerConnection> pc, SessionEndReason reason);

inline constexpr std::chrono::milliseconds kSessionEndFlushLimit{1000};

}  // namespace session
}  // namespace zvr
