#include "session/webrtc_session.h"

#include <cstdlib>
#include <mutex>

#include "engine.h"
#include "session/session_events.h"
#include "session/session_plugs.h"
#include "util/json.h"

namespace zvr {

namespace {

std::mutex g_override_mutex;
bool g_override_set = false;
std::optional<std::vector<webrtc::IceServer>> g_override;

std::optional<std::vector<webrtc::IceServer>> read_env_override() {
  const char* env = std::getenv("ZVR_ICE_SERVERS_OVERRIDE");
  if (!env) return std::nullopt;
  auto doc = json::parse(env);
  if (!doc || !doc->value.is_array()) {
    session::err_line("[WebRTC] ZVR_ICE_SERVERS_OVERRIDE is not a JSON array; using no ICE server");
    return std::vector<webrtc::IceServer>{};
  }
  std::vector<webrtc::IceServer> out;
  for (const auto& e : doc->value) {
    if (!e.is_object()) continue;
    webrtc::IceServer s;
    if (auto u = e.find("urls"); u != e.end()) {
      if (u->is_string()) s.urls.push_back(u->get<std::string>());
      else if (u->is_array())
        for (const auto& x : *u)
          if (x.is_string()) s.urls.push_back(x.get<std::string>());
    }
    if (auto u = e.find("username"); u != e.end() && u->is_string()) s.username = u->get<std::string>();
    if (auto c = e.find("credential"); c != e.end() && c->is_string()) {
      s.credential = c->get<std::string>();
      s.password_credential = true;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void set_ice_servers_override(std::optional<std::vector<webrtc::IceServer>> servers) {
  std::lock_guard g(g_override_mutex);
  g_override_set = true;
  g_override = std::move(servers);
}

std::optional<std::vector<webrtc::IceServer>> ice_servers_override() {
  std::lock_guard g(g_override_mutex);
  if (!g_override_set) {
    g_override_set = true;
    g_override = read_env_override();
  }
  return g_override;
}

webrtc::IceServer fixed_stun_entry() {
  return webrtc::IceServer{
      {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302", "stun:stun.cloudflare.com:3478"}, "", "", false};
}

boost::asio::awaitable<Result<std::shared_ptr<RTCPeerConnection>>> WebRtcSession::create_session(
    const CoreEngine& engine, std::vector<webrtc::IceServer> servers) {
  PeerConnectionConfig config;
  if (auto o = ice_servers_override()) {
    config.ice_servers = std::move(*o);
  } else {
    config.ice_servers.push_back(fixed_stun_entry());
    for (auto& s : servers) config.ice_servers.push_back(std::move(s));
  }
  auto pc = RTCPeerConnection::create(engine.executor(), engine.blocking_executor(), std::move(config));
  if (!pc) co_return CoreError::network("建立 PeerConnection 失敗: " + pc.error().message());
  (*pc)->on_connection_state_change([](PeerConnectionState s) {
    session::out_line(std::string("WebRTC 連線狀態變更: ") + state_name(s));
  });
  co_return std::move(pc).value();
}

Result<std::shared_ptr<SampleTrack>> WebRtcSession::add_video_track(RTCPeerConnection& pc, const std::string& id) {
  auto t = pc.add_h264_track(id, kHostStreamId);
  if (!t) return t.error();
  return std::move(t).value();
}

Result<std::shared_ptr<SampleTrack>> WebRtcSession::add_audio_track(RTCPeerConnection& pc) {
  auto t = pc.add_opus_track("audio", kHostStreamId);
  if (!t) return CoreError::network("無法加入音訊軌道: " + t.error().message());
  return std::move(t).value();
}

Result<std::shared_ptr<RTCDataChannel>> WebRtcSession::setup_system_control_channel(
    RTCPeerConnection& pc, std::optional<nlohmann::json> monitor_list,
    std::shared_ptr<util::WatchSender<uint32_t>> monitor_index) {
  auto ch = pc.create_data_channel("system-control", DataChannelInit{});
  if (!ch) return CoreError::network("無法建立 system-control 通道: " + ch.error().message());
  session::install_host_system_control_handlers(*ch, std::move(monitor_list), std::move(monitor_index));
  return std::move(ch).value();
}

namespace {

// The host-made input channels: steps of the controller-made handler, but a ResetState packet is
// applied at once (the input area's handler knows the packet kinds).
void install_host_input_handler(const std::shared_ptr<RTCDataChannel>& ch, const char* label) {
  auto seq = std::make_shared<std::atomic<uint32_t>>(0);
  std::string l = label;
  ch->on_message([seq, l](RTCDataChannel::Message m) {
    std::span<const uint8_t> bytes = m.is_binary ? std::span<const uint8_t>(m.data)
                                                 : std::span<const uint8_t>(
                                                       reinterpret_cast<const uint8_t*>(m.text.data()), m.text.size());
    session::handle_input_packet(l, bytes, *seq);
  });
}

}  // namespace

Result<std::shared_ptr<RTCDataChannel>> WebRtcSession::setup_input_channel(RTCPeerConnection& pc) {
  auto ch = pc.create_data_channel("input-control", DataChannelInit{});
  if (!ch) return CoreError::network("無法建立輸入控制通道: " + ch.error().message());
  install_host_input_handler(*ch, "input-control");
  (*ch)->on_close([] {
    session::out_line("[input-control] DataChannel closed, resetting input state to prevent stuck keys.");
    session::release_all_input();
  });
  return std::move(ch).value();
}

Result<std::shared_ptr<RTCDataChannel>> WebRtcSession::setup_unreliable_input_channel(RTCPeerConnection& pc) {
  DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  auto ch = pc.create_data_channel("input-unreliable", init);
  if (!ch) return CoreError::network("無法建立非可靠輸入通道: " + ch.error().message());
  install_host_input_handler(*ch, "input-unreliable");
  return std::move(ch).value();
}

}  // namespace zvr
