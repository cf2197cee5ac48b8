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

std::vector<std::shared_ptr<RTCDataChannel>> send_session_end(const RTCPeerConnection& pc, SessionEndReason reason) {
  const std::string text = session_end_text(reason);
  std::vector<std::shared_ptr<RTCDataChannel>> sent;
  for (auto& ch : pc.data_channels()) {
    if (ch->label() != "system-control" || ch->ready_state() != RTCDataChannel::State::Open) continue;
    auto r = ch->send_text(text);
    if (r) sent.push_back(std::move(ch));
    else err_line("[WebRTC] Failed to send session_end: " + r.error().message());
  }
  return sent;
}

boost::asio::awaitable<Result<void>> end_session(std::shared_ptr<RTCPeerConnection> pc, SessionEndReason reason) {
  auto notified = send_session_end(*pc, reason);
  // The channels report no event when their queue empties: look again every few milliseconds.
  // Each channel has its own queue, so without this wait one channel's close could overtake
  // another channel's notice.
  const auto deadline = std::chrono::steady_clock::now() + kSessionEndFlushLimit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline &&
         std::any_of(notified.begin(), notified.end(), [](const auto& ch) {
           return ch->ready_state() == RTCDataChannel::State::Open && ch->buffered_amount() > 0;
         })) {
    timer.expires_after(kFlushPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return co_await pc->close();
}

}  // namespace zvr::session
