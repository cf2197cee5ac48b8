#include "session/session_end.h"

#include "session/session_events.h"
#include "util/json.h"
#include "webrtc/peer_connection.h"

namespace zvr::session {

const char* session_end_reason_name(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::Disconnected: return "disconnected";
    case SessionEndReason::Replaced: return "replaced";
  }
  return "disconnected";
}

std::string session_end_text(SessionEndReason reason) {
  return json::write_sorted({{"reason", session_end_reason_name(reason)}, {"type", "session_end"}});
}

int send_session_end(const RTCPeerConnection& pc, SessionEndReason reason) {
  const std::string text = session_end_text(reason);
  int sent = 0;
  for (const auto& ch : pc.data_channels()) {
    if (ch->label() != "system-control" || ch->ready_state() != RTCDataChannel::State::Open) continue;
    auto r = ch->send_text(text);
    if (r) ++sent;
    else err_line("[WebRTC] Failed to send session_end: " + r.error().message());
  }
  return sent;
}

boost::asio::awaitable<Result<void>> end_session(std::shared_ptr<RTCPeerConnection> pc, SessionEndReason reason) {
  send_session_end(*pc, reason);
  co_return co_await pc->close();
}

}  // namespace zvr::session
