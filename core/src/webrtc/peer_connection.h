// A WebRTC peer connection over GStreamer's webrtcbin, shaped like the W3C RTCPeerConnection.
//
// Everything webrtcbin gets wrong or leaves unreported is handled here, in one place:
// - every callback is posted to the Asio runtime (one strand per connection, one per data
//   channel), never run on webrtcbin's own threads;
// - SDP is checked before use, set-remote/local-description and create-answer are verified
//   (webrtcbin reports success for garbage and NULL answers);
// - payload types and m-line order come from the offer, fixed SSRCs, NACK on video, max-bundle;
// - the ICE connection state is taken from the ICE transport, "closed" is reported by close();
// - a peer that vanishes fails the connection: the keep-alive checks are on, and a connection
//   with media whose peer has sent nothing for a few seconds (no RTCP, no channel message) fails
//   at once instead of when those checks give up;
// - candidates carry sdpMid and the user name fragment of the local description.
//
// Thread contract: public methods may be called from any runtime thread; handlers run on the
// connection's strand in event order. Set handlers before applying a description.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "media/sample_track.h"
#include "webrtc/data_channel.h"

namespace zvr {

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { Unspecified, New, Checking, Connected, Completed, Disconnected, Failed, Closed };

// "Connected", "Checking"...: the names the log lines use.
const char* state_name(PeerConnectionState s);
const char* state_name(IceConnectionState s);
// "connected", "failed"... as the page sees them ("Unspecified" for Unspecified).
const char* page_state_name(PeerConnectionState s);

// The W3C RTCIceCandidateInit.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct SessionDescription {
  enum class Type { Offer, Answer };
  Type type = Type::Offer;
  std::string sdp;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> max_packet_life_time;  // ms
  std::optional<int> max_retransmits;
};

struct PeerConnectionConfig {
  // webrtcbin's forms: one "stun://host:port" and any number of
  // "turn(s)://user:pass@host:port?transport=..." (user and password percent-encoded). A TURN URI
  // holds a secret: it is never logged.
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
  // Extra local addresses to gather on (loopback is not gathered by default), e.g. "127.0.0.1".
  std::vector<std::string> local_addresses;
  // An answering connection that has not reached "connected" this long after its answer was
  // applied has failed (a browser gives up after about as long): reported "failed" by itself.
  std::chrono::milliseconds connect_limit{30000};
};

// Process-wide settings read by RTCPeerConnection::create (tests use loopback addresses):
// ZVR_ICE_LOCAL_ADDRESSES="127.0.0.1,..." adds local addresses to every connection.
std::vector<std::string> default_local_addresses();

// Initialises GStreamer once and creates one dtlsdec so that the DTLS certificate is made ahead
// of the first connection (it costs 100-200 ms inside set-remote-description otherwise).
// Cheap after the first call; called by RTCPeerConnection::create too.
Result<void> prepare_webrtc_stack();

class RTCPeerConnection : public std::enable_shared_from_this<RTCPeerConnection> {
 public:
  // `blocking` runs the pipeline's state changes (they may wait on streaming threads).
  static Result<std::shared_ptr<RTCPeerConnection>> create(boost::asio::any_io_executor executor,
                                                           boost::asio::any_io_executor blocking,
                                                           PeerConnectionConfig config);
  ~RTCPeerConnection();
  RTCPeerConnection(const RTCPeerConnection&) = delete;
  RTCPeerConnection& operator=(const RTCPeerConnection&) = delete;

  // Local tracks, fed with encoded samples. Before the remote offer they are only announced: the
  // offer decides which m-line each one takes (video tracks take the offer's video m-lines in the
  // order they were added, audio tracks its audio m-lines). A track without an m-line accepts and
  // drops samples. Samples are dropped until the connection is connected.
  // `ssrc`: the payloader's fixed SSRC (statistics are keyed by it); nullopt picks one.
  Result<std::shared_ptr<SampleTrack>> add_h264_track(std::string id, std::string stream_id,
                                                      std::optional<uint32_t> ssrc = std::nullopt);
  Result<std::shared_ptr<SampleTrack>> add_opus_track(std::string id, std::string stream_id,
                                                      std::optional<uint32_t> ssrc = std::nullopt);

  Result<std::shared_ptr<RTCDataChannel>> create_data_channel(const std::string& label, DataChannelInit init = {});
  // Every channel the connection holds, made here or announced by the peer; empty once closed.
  std::vector<std::shared_ptr<RTCDataChannel>> data_channels() const;
  // Bytes of `channel`'s messages that the SCTP association has taken so far: from there on they
  // go out before a close of the channel, which drops whatever has not reached it yet. nullopt
  // when unknown (no transport, a channel of another connection).
  std::optional<uint64_t> bytes_taken_by_transport(const RTCDataChannel& channel) const;

  boost::asio::awaitable<Result<void>> set_remote_description(SessionDescription desc);
  boost::asio::awaitable<Result<SessionDescription>> create_answer();
  boost::asio::awaitable<Result<SessionDescription>> create_offer();
  boost::asio::awaitable<Result<void>> set_local_description(SessionDescription desc);
  // Requires the remote description. An empty candidate text (end of candidates) is accepted
  // and ignored.
  boost::asio::awaitable<Result<void>> add_ice_candidate(IceCandidateInit candidate);
  // The full statistics report: one JSON object per entry with its "id", "type" and fields.
  boost::asio::awaitable<Result<nlohmann::json>> get_stats();
  // Idempotent. Stops the pipeline off webrtcbin's threads, then reports the closed states and
  // closes every data channel.
  boost::asio::awaitable<Result<void>> close();

  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  // SSRC of a local track by id (statistics are keyed by it); nullopt for an unknown id.
  std::optional<uint32_t> ssrc_of(const std::string& track_id) const;
  std::optional<std::string> local_description_sdp() const;
  std::optional<std::string> remote_description_sdp() const;

  // nullopt: the end of gathering.
  void on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler);
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> handler);
  // A channel opened by the remote side. Its own handlers set inside this handler see every
  // event of the channel.
  void on_data_channel(std::function<void(std::shared_ptr<RTCDataChannel>)> handler);
  // The peer ended the connection from its side (its page closed, say): every data channel it
  // opened has closed, its SCTP association was shut down or aborted, or its DTLS transport was
  // closed. Reported at most once, and never for a close of our own. A peer that vanishes without
  // a word is not reported here: the connection fails (its ICE state too) once it falls silent.
  void on_peer_closed(std::function<void()> handler);

  struct Impl;

 private:
  explicit RTCPeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zvr
