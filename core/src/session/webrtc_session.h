// The operations that build a host's peer connection: the connection itself with its ICE
// servers, its tracks and its host-made data channels.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core_error.h"
#include "media/sample_track.h"
#include "util/channels.h"
#include "webrtc/data_channel.h"
#include "webrtc/ice_uri.h"
#include "webrtc/peer_connection.h"

namespace zvr {

class CoreEngine;

// Stream id of every track of a host session.
inline constexpr const char* kHostStreamId = "webrtc-host";

// The ICE server list a host connection is given, in place of the built-in STUN entry and the
// entries given to create_session. Tests set it (often to an empty list) so that no public
// server is ever contacted. Also read once from ZVR_ICE_SERVERS_OVERRIDE (a JSON array of
// {"urls", "username", "credential"}) when no override was set in code.
void set_ice_servers_override(std::optional<std::vector<webrtc::IceServer>> servers);
std::optional<std::vector<webrtc::IceServer>> ice_servers_override();

// The host's fixed STUN entry, first in every host connection.
webrtc::IceServer fixed_stun_entry();

class WebRtcSession {
 public:
  // The fixed STUN entry, then `servers`; the state-printing handler installed. The connection's
  // loopback/local addresses come from ZVR_ICE_LOCAL_ADDRESSES. Errors: NetworkError
  // "建立 PeerConnection 失敗: ..." (display text starts with "網路連線錯誤: ").
  static boost::asio::awaitable<Result<std::shared_ptr<RTCPeerConnection>>> create_session(
      const CoreEngine& engine, std::vector<webrtc::IceServer> servers);

  // H.264 track "screen"/"foveated" of stream "webrtc-host". Error: NetworkError with the stack's text.
  static Result<std::shared_ptr<SampleTrack>> add_video_track(RTCPeerConnection& pc, const std::string& id);
  // Opus track "audio". Error: NetworkError "無法加入音訊軌道: ...".
  static Result<std::shared_ptr<SampleTrack>> add_audio_track(RTCPeerConnection& pc);

  // Host-made "system-control" (ordered); its open handler sends the monitor list and host_info,
  // its message handler feeds switch_monitor into `monitor_index`.
  // Error: NetworkError "無法建立 system-control 通道: ...".
  static Result<std::shared_ptr<RTCDataChannel>> setup_system_control_channel(
      RTCPeerConnection& pc, std::optional<nlohmann::json> monitor_list,
      std::shared_ptr<util::WatchSender<uint32_t>> monitor_index);

  // Host-made input channels of generate_local_sdp_offer.
  // Errors: "無法建立輸入控制通道: ..." / "無法建立非可靠輸入通道: ...".
  static Result<std::shared_ptr<RTCDataChannel>> setup_input_channel(RTCPeerConnection& pc);
  static Result<std::shared_ptr<RTCDataChannel>> setup_unreliable_input_channel(RTCPeerConnection& pc);
};

}  // namespace zvr
