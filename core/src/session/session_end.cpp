#include "session/session_end.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "session/session_events.h"
#include "util/json.h"
#include "webrtc/peer_connection.h"

namespace zvr::session {

namespace asio = boost::asio;

namespace {
constexpr auto kFlushPoll = std::chrono::milliseconds(2);
}  // namespace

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

SessionEndSent send_session_end(const RTCPeerConnection& pc, SessionEndReason reason) {
  const std::string text = session_end_text(reason);
  SessionEndSent sent;
  for (auto& ch : pc.data_channels()) {
    if (ch->label() != "system-control" || ch->ready_state() != RTCDataChannel::State::Open) continue;
    const auto before = pc.bytes_taken_by_transport(*ch);
    auto r = ch->send_text(text);
    if (!r) {
      err_line("[WebRTC] Failed to send session_end: " + r.error().message());
      continue;
    }
    sent.channels.push_back(std::move(ch));
    sent.taken_once_sent.push_back(before ? std::optional<uint64_t>(*before + text.size()) : std::nullopt);
  }
  return sent;
}

boost::asio::awaitable<Result<void>> end_session(std::shared_ptr<RTCPeerConnection> pc, SessionEndReason reason) {
  auto notified = send_session_end(*pc, reason);
  // The channels report no event when a message leaves: look again every few milliseconds. A
  // message has left once the SCTP association has taken it; a close before that drops it
  // (a message still on its way from the channel's queue into the association included), and
  // each channel has its own queue, so one channel's close could also overtake another's notice.
  auto pending = [&] {
    for (size_t i = 0; i < notified.channels.size(); ++i) {
      const auto& ch = notified.channels[i];
      if (ch->ready_state() != RTCDataChannel::State::Open) continue;
      if (ch->buffered_amount() > 0) return true;
      const auto& want = notified.taken_once_sent[i];
      if (!want) continue;
      const auto taken = pc->bytes_taken_by_transport(*ch);
      if (taken && *taken < *want) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kSessionEndFlushLimit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline && pending()) {
    timer.expires_after(kFlushPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return co_await pc->close();
}

}  // namespace zvr::session
