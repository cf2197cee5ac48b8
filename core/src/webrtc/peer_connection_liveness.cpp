// Liveness: a peer that vanishes without a word (its browser killed, its machine asleep, its
// network gone) is noticed within seconds, not when the ICE keep-alive checks give up (about
// 50 s, on timers libnice does not let us shorten). A live browser is never quiet for long: it
// reports on the media it receives about once a second (RTCP), whether or not any arrives, and
// the controller page pings on its channel; so a connection that carries media and hears nothing
// for kPeerSilenceLimit has failed, as a browser declares a connection whose consent expired.
// A connection without media has no such rhythm and is left to ICE.
// What counts as heard: every DTLS, SRTP, SRTCP and SCTP packet (RTCP receiver reports, NACKs
// and key-frame requests, the page's pings). The browser's STUN consent checks cannot count:
// libnice answers them itself and they never reach the transport's source element.
#include <cstdio>

#include "webrtc/peer_connection_impl.h"

namespace zvr {

namespace {

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using Clock = std::shared_ptr<std::atomic<int64_t>>;

GstPadProbeReturn on_peer_packet(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<Clock*>(data))->store(steady_now_ns(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

}  // namespace

void RTCPeerConnection::Impl::listen_to_peer(GstElement* ice_src) {
  if (!ice_src) return;
  GstPad* pad = gst_element_get_static_pad(ice_src, "src");
  if (!pad) return;
  // Everything but ICE's own checks (libnice answers those itself): DTLS, SRTP and SRTCP.
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_peer_packet,
                    new Clock(last_heard), [](gpointer p) { delete static_cast<Clock*>(p); });
  gst_object_unref(pad);
}

void RTCPeerConnection::Impl::watch_peer_silence() {
  if (silence_timer || closed.load()) return;
  bool media = false;
  for (auto& t : tracks_copy()) media = media || t->bound();
  if (!media) return;
  last_heard->store(steady_now_ns(), std::memory_order_relaxed);
  silence_timer.emplace(strand);
  check_peer_silence();
}

void RTCPeerConnection::Impl::check_peer_silence() {
  silence_timer->expires_after(webrtc::kPeerSilenceCheck);
  silence_timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || self->closed.load() || self->judged_failed.load()) return;
    const auto st = self->pc_state.load();
    if (st == PeerConnectionState::Failed || st == PeerConnectionState::Closed) return;
    const auto silent = std::chrono::nanoseconds(steady_now_ns() - self->last_heard->load(std::memory_order_relaxed));
    if (silent < webrtc::kPeerSilenceLimit) {
      self->check_peer_silence();
      return;
    }
    self->peer_silent.store(true);
    std::fprintf(stderr, "[WebRTC] the peer has sent nothing for %.1f s: the connection has failed\n",
                 std::chrono::duration<double>(silent).count());
    self->judge_failed();
  });
}

// A connection whose checks never succeed (no candidate pair can form) would otherwise stay
// "checking" for as long as the session lives, capturing for nobody: the ICE agent gives up only
// on pairs it has, and with no usable candidate it has none.
void RTCPeerConnection::Impl::watch_connect_deadline() {
  post([self = shared_from_this()] {
    if (self->connect_timer || self->closed.load()) return;
    self->connect_timer.emplace(self->strand, self->connect_limit);
    self->connect_timer->async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
      auto pc = weak.lock();
      if (!pc || ec || pc->closed.load() || pc->judged_failed.load() || pc->ever_connected.load()) return;
      const auto st = pc->pc_state.load();
      if (st == PeerConnectionState::Failed || st == PeerConnectionState::Closed) return;
      std::fprintf(stderr,
                   "[WebRTC] the connection did not connect within %g s of the answer (ICE %s): the connection "
                   "has failed\n",
                   std::chrono::duration<double>(pc->connect_limit).count(), state_name(pc->ice_state.load()));
      pc->judge_failed();
    });
  });
}

void RTCPeerConnection::Impl::judge_failed() {
  if (judged_failed.exchange(true)) return;
  // From here on the stack's own reports are not passed on: the connection has failed, and
  // only its close follows.
  report_ice_state(IceConnectionState::Failed);
  report_pc_state(PeerConnectionState::Failed);
}

}  // namespace zvr
