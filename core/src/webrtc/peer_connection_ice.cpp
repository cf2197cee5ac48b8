// ICE: servers and local addresses, candidates in both directions, and the ICE state taken from
// the ICE transport (webrtcbin's aggregate state stays "new").
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "webrtc/ice_log.h"
#include "webrtc/peer_connection_impl.h"

namespace zvr {

namespace asio = boost::asio;
using webrtc::with_impl;

// Splits ZVR_ICE_LOCAL_ADDRESSES on commas and skips empty items, so "a,,b," gives ["a","b"]. An
// unset variable gives an empty list.
std::vector<std::string> default_local_addresses() {
  std::vector<std::string> out;
  const char* env = std::getenv("ZVR_ICE_LOCAL_ADDRESSES");
  if (!env) return out;
  std::string s(env);
  size_t pos = 0;
  // The <= takes the piece after the last comma. For "a,,b": "a" is taken, the empty piece at 2 is
  // skipped, "b" is found with end at size 4, and pos 5 ends the loop.
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    if (!item.empty()) out.push_back(item);
    pos = end + 1;
  }
  return out;
}

namespace {

IceConnectionState map_ice(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
  }
  // A value outside the listed states maps to Unspecified.
  return IceConnectionState::Unspecified;
}

void deliver_candidate(RTCPeerConnection::Impl& pc, std::optional<IceCandidateInit> c) {
  // The handler runs on the strand and never on webrtcbin's thread. shared_from_this keeps Impl
  // alive until the posted work runs, and nullopt means end of candidates.
  pc.post([self = pc.shared_from_this(), c = std::move(c)] {
    std::function<void(std::optional<IceCandidateInit>)> h;
    {
      std::lock_guard g(self->mutex);
      // The handler is copied under the lock and called outside it, so the handler can itself
      // replace handlers without deadlocking.
      h = self->on_candidate;
    }
    if (h) h(c);
  });
}

// webrtcbin gives (m-line index, "candidate:..."): sdpMid and the user name fragment come from
// the local description.
void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    if (pc.closed.load()) return;
    std::string text = candidate ? candidate : "";
    // Strips a leading "a=", so both forms yield "candidate:..." and a bare "a=" counts as empty.
    if (text.rfind("a=", 0) == 0) text.erase(0, 2);
    if (text.empty()) return;
    IceCandidateInit c;
    c.candidate = std::move(text);
    c.sdp_mline_index = static_cast<uint16_t>(mline);
    {
      std::lock_guard g(pc.mutex);
      // set_local_description fills local_media before applying, so early candidates already find
      // their mid and ufrag. An index past its end gets neither.
      if (mline < pc.local_media.size()) {
        const auto& m = pc.local_media[mline];
        if (!m.mid.empty()) c.sdp_mid = m.mid;
        if (!m.ice_ufrag.empty()) c.username_fragment = m.ice_ufrag;
      }
    }
    deliver_candidate(pc, std::move(c));
  });
}

void on_gathering_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
    // Only reaching COMPLETE matters: it delivers nullopt, the end-of-candidates marker.
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || pc.closed.load()) return;
    deliver_candidate(pc, std::nullopt);
  });
}

void on_ice_transport_state_cb(GstWebRTCICETransport* t, GParamSpec*, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    // Once this side has judged the connection failed, webrtcbin's later states are dropped so the
    // failure report stands.
    if (pc.closed.load() || pc.judged_failed.load()) return;
    GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(t, "state", &st, nullptr);
    pc.report_ice_state(map_ice(st));
  });
}

}  // namespace

Result<void> RTCPeerConnection::Impl::configure_ice(const PeerConnectionConfig& config) {
  if (config.stun_server) g_object_set(webrtc, "stun-server", config.stun_server->c_str(), nullptr);
  for (const auto& turn : config.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &ok);
    // The first refused URL ends configuration, so the servers after it are not added.
    if (!ok) return CoreError::network("webrtcbin refused a TURN server URL");  // never echo: it holds the credential
  }
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  // Without an ICE agent, local addresses and agent tuning are skipped, yet configuration still
  // succeeds.
  if (!ice) return {};
  std::vector<std::string> addrs = config.local_addresses;
  // The configured addresses come first and then those from the environment, with duplicates kept.
  for (auto& a : default_local_addresses()) addrs.push_back(a);
  for (const auto& a : addrs) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    // A refused address is only logged, and the remaining ones are still tried.
    if (!ok) std::fprintf(stderr, "[WebRTC] local address %s not accepted by the ICE agent\n", a.c_str());
  }
  GObject* agent = nullptr;
  // "agent" is read only when the ICE object's class declares it, since not every ICE object does.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // Without checks that need an answer, a peer that vanished is never noticed.
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    // No UPnP port mapping: it would search the local network for routers by multicast at every
    // session, and its library prints its failures (a busy port, no router) to standard error.
    // Paths across NATs come from STUN and TURN, as the browser's own do.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
    webrtc::report_unresolved_servers(agent, config.stun_server.value_or(""));
    g_object_unref(agent);
  }
  // Releases the reference g_object_get returned for the ICE agent.
  g_object_unref(ice);
  return {};
}

void RTCPeerConnection::Impl::connect_ice_signals() {
  auto self = shared_from_this();
  // Each handler holds a weak reference, freed with the handler, so a signal after Impl is gone
  // does nothing.
  webrtc::connect_weak(webrtc, "on-ice-candidate", on_ice_candidate_cb, self);
  webrtc::connect_weak(webrtc, "notify::ice-gathering-state", on_gathering_cb, self);
}

void RTCPeerConnection::Impl::hook_ice_transport() {
  // A transport that is already hooked stops repeat work. When none is found, ice_transport stays
  // null and a later call tries again.
  if (ice_transport) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
  }
  // Without an SCTP association, the DTLS transport comes from the first transceiver whose
  // receiver has one.
  if (!dtls) {
    GArray* arr = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &arr);
    if (arr) {
      for (guint i = 0; i < arr->len && !dtls; ++i) {
        GstWebRTCRTPTransceiver* tr = g_array_index(arr, GstWebRTCRTPTransceiver*, i);
        GstWebRTCRTPReceiver* rx = nullptr;
        g_object_get(tr, "receiver", &rx, nullptr);
        if (rx) {
          g_object_get(rx, "transport", &dtls, nullptr);
          gst_object_unref(rx);
        }
      }
      g_array_unref(arr);
    }
  }
  if (!dtls) return;
  GstWebRTCICETransport* ice = nullptr;
  g_object_get(dtls, "transport", &ice, nullptr);
  gst_object_unref(dtls);
  if (!ice) return;
  // Keeps the reference g_object_get returned as the hooked transport.
  ice_transport = ice;
  listen_to_peer(ice->src);
  webrtc::connect_weak(ice, "notify::state", on_ice_transport_state_cb, shared_from_this());
  GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(ice, "state", &st, nullptr);
  // Reports the current state at once, since any change made before the handler was connected
  // would otherwise go unseen.
  report_ice_state(map_ice(st));
}

asio::awaitable<Result<void>> RTCPeerConnection::add_ice_candidate(IceCandidateInit c) {
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  std::string text = c.candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  if (text.empty()) co_return Result<void>{};  // end of candidates: nothing to add
  // Anything not starting with "candidate:", or holding a control character, is refused before it
  // reaches webrtcbin.
  if (text.rfind("candidate:", 0) != 0 || webrtc::has_control(text)) {
    co_return CoreError::network("invalid ICE candidate: expected \"candidate:...\"");
  }
  guint mline = 0;
  {
    std::lock_guard g(impl->mutex);
    if (!impl->remote_sdp) co_return CoreError::network("remote description is not set");
    if (c.sdp_mline_index) {
      mline = *c.sdp_mline_index;
    } else if (c.sdp_mid) {
      auto it = std::find_if(impl->remote_media.begin(), impl->remote_media.end(),
                             [&](const webrtc::SdpMedia& m) { return m.mid == *c.sdp_mid; });
      if (it == impl->remote_media.end()) co_return CoreError::network("ICE candidate for unknown mid " + *c.sdp_mid);
      mline = static_cast<guint>(it - impl->remote_media.begin());
    } else {
      co_return CoreError::network("ICE candidate has neither sdpMid nor sdpMLineIndex");
    }
    // An index the caller supplied is range-checked here as well.
    if (mline >= impl->remote_media.size()) co_return CoreError::network("ICE candidate for m-line out of range");
  }
  // The signal returns nothing, so success here means only that the candidate was handed to
  // webrtcbin.
  g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", mline, text.c_str());
  co_return Result<void>{};
}

IceConnectionState RTCPeerConnection::ice_connection_state() const { return impl_->ice_state.load(); }

void RTCPeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  std::lock_guard g(impl_->mutex);
  // deliver_candidate reads the handler when its posted work runs, so candidates already queued
  // reach the new handler.
  impl_->on_candidate = std::move(handler);
}

void RTCPeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_ice_state = std::move(handler);
}

}  // namespace zvr
