/*
 * Builds the host side of a peer connection. It joins the built-in ICE entries with the page's ICE
 * servers, picks one STUN server through a process-wide resolver, adds the H.264 and Opus tracks
 * with fixed SSRCs, and creates the host-made data channels. Handlers are attached before a
 * channel is returned. Each failure is returned as a NetworkError carrying the stack's text,
 * prefixed where a label is given.
 */
#include "session/webrtc_session.h"

#include <mutex>

#include "connection/stream_ids.h"
#include "connection/stun_choice.h"
#include "engine.h"
#include "input/remote_input.h"
#include "session/session_events.h"
#include "session/system_control.h"

namespace zvr {

namespace {
std::mutex g_resolver_mutex;
StunResolver g_resolver;

// The resolver is copied under the lock and used after it is released. A concurrent
// set_stun_resolver therefore does not change a choice already under way. An empty function falls
// back to the system resolver.
StunResolver stun_resolver() {
  std::lock_guard g(g_resolver_mutex);
  return g_resolver ? g_resolver : system_stun_resolver();
}
}  // namespace

void WebRtcSession::set_stun_resolver(StunResolver resolver) {
  std::lock_guard g(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

boost::asio::awaitable<Result<std::shared_ptr<RTCPeerConnection>>> WebRtcSession::create_session(
    const CoreEngine& engine, std::vector<IceServer> servers) {
  // The built-in entries go first. Because the first STUN entry that resolves wins, a resolvable
  // built-in entry is preferred over the page's entries.
  std::vector<IceServer> all = builtin_ice_servers();
  for (auto& s : servers) all.push_back(std::move(s));
  auto uris = to_webrtcbin_ice_servers(all);
  // webrtcbin takes one STUN server: the first of the list that resolves now.
  auto stun = co_await choose_stun_server(stun_candidates(all), stun_resolver());
  // When nothing was chosen, the STUN value from to_webrtcbin_ice_servers is kept.
  if (stun.chosen) uris.stun_server = stun.chosen;
  if (!stun.unused.empty()) {
    std::string unused;
    // Unused URLs are joined with ", ". For example, two unused URLs x and y are logged as "x, y".
    for (const auto& u : stun.unused) unused += (unused.empty() ? "" : ", ") + u;
    session::err_line("[WebRTC] webrtcbin takes one STUN server: using " + *stun.chosen +
                      (stun.resolved ? "" : " (none resolved)") + "; not used: " + unused);
  }
  PeerConnectionConfig config;
  config.stun_server = std::move(uris.stun_server);
  config.turn_servers = std::move(uris.turn_servers);
  auto pc = RTCPeerConnection::create(engine.executor(), engine.blocking_executor(), std::move(config));
  if (!pc) co_return CoreError::network("建立 PeerConnection 失敗: " + pc.error().message());
  (*pc)->on_connection_state_change([](PeerConnectionState s) {
    session::out_line(std::string("WebRTC 連線狀態變更: ") + state_name(s));
  });
  co_return std::move(pc).value();
}

Result<std::shared_ptr<SampleTrack>> WebRtcSession::add_video_track(RTCPeerConnection& pc, const std::string& id) {
  // Every id other than "foveated", including "screen", gets kVideoSsrc.
  auto t = pc.add_h264_track(id, kHostStreamId, id == "foveated" ? kFoveatedVideoSsrc : kVideoSsrc);
  // The stack's error is passed on unchanged, with no prefix, unlike the audio track's error.
  if (!t) return t.error();
  return std::move(t).value();
}

Result<std::shared_ptr<SampleTrack>> WebRtcSession::add_audio_track(RTCPeerConnection& pc) {
  auto t = pc.add_opus_track("audio", kHostStreamId, kAudioSsrc);
  if (!t) return CoreError::network("無法加入音訊軌道: " + t.error().message());
  return std::move(t).value();
}

Result<std::shared_ptr<RTCDataChannel>> WebRtcSession::setup_system_control_channel(
    RTCPeerConnection& pc, nlohmann::json monitor_list, std::shared_ptr<util::WatchSender<uint32_t>> monitor_index) {
  auto ch = pc.create_data_channel("system-control", DataChannelInit{});
  if (!ch) return CoreError::network("無法建立 system-control 通道: " + ch.error().message());
  install_host_made_system_control_handlers(*ch, std::move(monitor_list), std::move(monitor_index));
  return std::move(ch).value();
}

namespace {

void install_host_input_handlers(const std::shared_ptr<RTCDataChannel>& ch, const char* label) {
  // Each channel gets its own handler and its own replay sequence, so the numbering on one channel
  // does not affect the other. The same handler instance receives both messages and the close
  // event.
  auto handler = std::make_shared<input::InputChannelHandler>(label, input::InputChannelOrigin::Host,
                                                              input::make_input_sequence());
  ch->on_message([handler](RTCDataChannel::Message m) {
    if (m.is_binary) handler->on_message(m.data);
    else handler->on_message({reinterpret_cast<const uint8_t*>(m.text.data()), m.text.size()});
  });
  ch->on_close([handler] { handler->on_close(); });
}

}  // namespace

Result<std::shared_ptr<RTCDataChannel>> WebRtcSession::setup_input_channel(RTCPeerConnection& pc) {
  auto ch = pc.create_data_channel("input-control", DataChannelInit{});
  if (!ch) return CoreError::network("無法建立輸入控制通道: " + ch.error().message());
  install_host_input_handlers(*ch, "input-control");
  return std::move(ch).value();
}

Result<std::shared_ptr<RTCDataChannel>> WebRtcSession::setup_unreliable_input_channel(RTCPeerConnection& pc) {
  DataChannelInit init;
  // With no ordering and no retransmits, a lost packet is never resent, and newer input is not
  // held back behind it.
  init.ordered = false;
  init.max_retransmits = 0;
  auto ch = pc.create_data_channel("input-unreliable", init);
  if (!ch) return CoreError::network("無法建立非可靠輸入通道: " + ch.error().message());
  install_host_input_handlers(*ch, "input-unreliable");
  return std::move(ch).value();
}

}  // namespace zvr
