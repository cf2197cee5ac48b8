// The operations that build a host's peer connection: the connection with its ICE servers, its
// tracks and its host-made data channels.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "connection/ice_servers.h"
#include "connection/stun_choice.h"
#include "core_error.h"
#include "media/sample_track.h"
#include "util/channels.h"
#include "webrtc/data_channel.h"
#include "webrtc/peer_connection.h"

namespace zvr {

class CoreEngine;

// Stream id of every track of a host session.
inline constexpr const char* kHostStreamId = "webrtc-host";

class WebRtcSession {
 public:
  // The built-in entries (the fixed STUN entry, or ZVR_ICE_SERVERS_OVERRIDE), then `servers`;
  // webrtcbin takes one STUN URL, the first of that list that resolves now (the others are
  // logged as unused), and every TURN URL. Local addresses to
  // gather on come from ZVR_ICE_LOCAL_ADDRESSES. The state-printing handler is installed.
  // Error: NetworkError "建立 PeerConnection 失敗: ..." (display text "網路連線錯誤: ...").
  static boost::asio::awaitable<Result<std::shared_ptr<RTCPeerConnection>>> create_session(
      const CoreEngine& engine, std::vector<IceServer> servers);
  // How create_session resolves STUN hosts (null: the system's resolver); tests install their own.
  static void set_stun_resolver(StunResolver resolver);

  // H.264 track "screen"/"foveated" of stream "webrtc-host" with its fixed SSRC.
  // Error: NetworkError with the stack's text.
  static Result<std::shared_ptr<SampleTrack>> add_video_track(RTCPeerConnection& pc, const std::string& id);
  // Opus track "audio". Error: NetworkError "無法加入音訊軌道: ...".
  static Result<std::shared_ptr<SampleTrack>> add_audio_track(RTCPeerConnection& pc);

  // Host-made "system-control" (ordered); on open it sends the monitor list (unless null) and
  // host_info, and it feeds switch_monitor into `monitor_index`.
  // Error: NetworkError "無法建立 system-control 通道: ...".
  static Result<std::shared_ptr<RTCDataChannel>> setup_system_control_channel(
      RTCPeerConnection& pc, nlohmann::json monitor_list,
      std::shared_ptr<util::WatchSender<uint32_t>> monitor_index);

  // Host-made input channels of generate_local_sdp_offer, each with its own replay number.
  // Errors: "無法建立輸入控制通道: ..." / "無法建立非可靠輸入通道: ...".
  static Result<std::shared_ptr<RTCDataChannel>> setup_input_channel(RTCPeerConnection& pc);
  static Result<std::shared_ptr<RTCDataChannel>> setup_unreliable_input_channel(RTCPeerConnection& pc);
};

}  // namespace zvr
