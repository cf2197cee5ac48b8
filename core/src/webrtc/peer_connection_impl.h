// The inside of RTCPeerConnection, shared by its parts: tracks (peer_connection_tracks.cpp),
// descriptions and promises (peer_connection_descriptions.cpp), ICE (peer_connection_ice.cpp),
// statistics (peer_connection_stats.cpp), data channels (peer_connection_channels.cpp), and its
// life from creation to close (peer_connection.cpp). Not for use outside src/webrtc/.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/channels.h"
#include "webrtc/gst_data_channel.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp_info.h"

namespace zvr {

namespace webrtc {

inline constexpr auto kPromiseTimeout = std::chrono::seconds(10);
// About one second of video: beyond it the connection cannot keep up and samples are dropped.
inline constexpr guint64 kMaxQueuedVideoBuffers = 30;
inline constexpr guint64 kMaxQueuedAudioBuffers = 50;
// A live browser reports on the media it receives (RTCP) about once a second, even while nothing
// arrives, and its page sends input pings: this long without a packet, the peer has gone. Long
// enough that an outage of about 8 s (and a browser starved of CPU for as long) keeps the call;
// short enough that, checked every kPeerSilenceCheck, a killed browser's session ends within 10 s.
inline constexpr auto kPeerSilenceLimit = std::chrono::milliseconds(8500);
inline constexpr auto kPeerSilenceCheck = std::chrono::milliseconds(250);

// The fmtp parameters of the H.264 the encoders produce (constrained baseline, packetization
// mode 1): the answer states them so that no controller has to assume a profile.
inline constexpr std::string_view kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

inline bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct PromisePtr {
  GstPromise* p = nullptr;
  PromisePtr() = default;
  explicit PromisePtr(GstPromise* promise) : p(promise) {}
  PromisePtr(const PromisePtr&) = delete;
  PromisePtr& operator=(const PromisePtr&) = delete;
  ~PromisePtr() {
    if (p) gst_promise_unref(p);
  }
};

// A local track: appsrc -> payloader -> capsfilter -> webrtcbin sink_<m-line>.
class GstSampleTrack : public SampleTrack, public std::enable_shared_from_this<GstSampleTrack> {
 public:
  enum class Kind { H264, Opus };
  GstSampleTrack(std::string id, std::string stream_id, Kind kind, uint32_t ssrc)
      : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind), ssrc_(ssrc) {}
  ~GstSampleTrack() override;

  const std::string& id() const override { return id_; }
  Kind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }

  Result<void> write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) override;
  void set_keyframe_request_handler(std::function<void()> handler) override;
  void request_keyframe();

  // Builds the branch into `pipeline` and links it to webrtcbin's sink pad of m-line `mline`.
  // `playout_delay_ext`: the offer's extmap id of the playout-delay extension (video only).
  Result<void> bind(GstElement* pipeline, GstElement* webrtc, guint mline, int pt,
                    std::optional<int> playout_delay_ext = std::nullopt);
  void set_live(bool v) { live_.store(v, std::memory_order_release); }
  void set_closed() {
    closed_.store(true, std::memory_order_release);
    live_.store(false, std::memory_order_release);
  }
  bool bound() const {
    std::lock_guard g(mutex_);
    return appsrc_ != nullptr;
  }
  // Drops whatever the branch still holds at its source, so that nothing of it stands between
  // a close and the transport's last record. For the close only: the track never sends again.
  void stop_media();
  std::optional<guint> mline() const {
    std::lock_guard g(mutex_);
    return mline_;
  }
  // The payload type the offer gave this track, once bound.
  std::optional<int> payload_type() const {
    std::lock_guard g(mutex_);
    return pt_;
  }
  // " msid:<stream> <transceiver>" as webrtcbin writes it, and as it should read.
  std::optional<std::pair<std::string, std::string>> msid_rewrite() const;

 private:
  std::string id_, stream_id_;
  Kind kind_;
  uint32_t ssrc_;
  mutable std::mutex mutex_;
  GstElement* appsrc_ = nullptr;
  std::optional<guint> mline_;
  std::optional<int> pt_;
  std::string transceiver_name_;
  std::function<void()> keyframe_handler_;
  std::atomic<bool> live_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> keyframe_after_drop_{false};
};

// Makes a track for add_h264_track/add_opus_track: `ssrc` or a random odd one.
std::shared_ptr<GstSampleTrack> make_sample_track(std::string id, std::string stream_id, GstSampleTrack::Kind kind,
                                                  std::optional<uint32_t> ssrc);

// The answer's format lines of our H.264 tracks carry kH264Fmtp (webrtcbin writes "profile="
// in place of a profile-level-id). `tracks`: (m-line, payload type) of each bound video track.
std::string with_h264_fmtp(std::string sdp, const std::vector<std::pair<guint, int>>& tracks);

}  // namespace webrtc

struct RTCPeerConnection::Impl : std::enable_shared_from_this<Impl> {
  using GstSampleTrack = webrtc::GstSampleTrack;
  using GstRtcDataChannel = webrtc::GstRtcDataChannel;

  Impl(boost::asio::any_io_executor ex, boost::asio::any_io_executor blk)
      : executor(ex), blocking(std::move(blk)), strand(boost::asio::make_strand(std::move(ex))) {}
  ~Impl();

  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCICETransport* ice_transport = nullptr;

  mutable std::mutex mutex;
  std::function<void(std::optional<IceCandidateInit>)> on_candidate;
  std::function<void(PeerConnectionState)> on_pc_state;
  std::function<void(IceConnectionState)> on_ice_state;
  std::function<void(std::shared_ptr<RTCDataChannel>)> on_channel;
  std::function<void()> on_peer_closed;
  std::vector<std::shared_ptr<GstSampleTrack>> tracks;
  // The connection keeps its channels alive until it closes: handlers often hold none.
  std::vector<std::shared_ptr<GstRtcDataChannel>> channels;
  std::vector<webrtc::SdpMedia> local_media;
  std::vector<webrtc::SdpMedia> remote_media;
  std::optional<std::string> local_sdp, remote_sdp;
  bool tracks_bound = false;
  size_t remote_channels_open = 0;  // channels the peer opened and has not closed
  bool peer_closed_reported = false;
  bool peer_transport_watched = false;

  std::atomic<PeerConnectionState> pc_state{PeerConnectionState::New};
  std::atomic<IceConnectionState> ice_state{IceConnectionState::New};
  std::atomic<bool> closed{false};
  std::atomic<bool> torn_down{false};
  // The peer closed its transport (DTLS close_notify, SCTP abort or shutdown): nothing it would
  // acknowledge is left, so a close neither waits for channel acknowledgements nor says goodbye.
  std::atomic<bool> peer_transport_closed{false};
  // When the peer was last heard (steady clock, ns): written by a probe on the ICE transport's
  // receiving element, which may outlive this object.
  std::shared_ptr<std::atomic<int64_t>> last_heard = std::make_shared<std::atomic<int64_t>>(0);
  // The connection failed because the peer fell silent; its transport still runs.
  std::atomic<bool> peer_silent{false};
  // This side declared the connection failed (silent peer, or never connected): webrtcbin's
  // later reports are not passed on, only the close follows.
  std::atomic<bool> judged_failed{false};
  std::atomic<bool> ever_connected{false};
  std::chrono::milliseconds connect_limit{30000};
  std::optional<boost::asio::steady_timer> silence_timer;  // on the strand only
  std::optional<boost::asio::steady_timer> connect_timer;  // on the strand only
  std::thread teardown_thread;

  template <class F>
  void post(F&& f) {
    boost::asio::post(strand, std::forward<F>(f));
  }

  // Life (peer_connection.cpp).
  // Our transport still runs and the peer has not closed its own: what we close reaches it.
  bool transport_up() const;
  void report_pc_state(PeerConnectionState s);
  void report_ice_state(IceConnectionState s);
  // Handlers may hold the last reference to the connection: destroy them outside the lock.
  void drop_handlers();
  std::vector<std::shared_ptr<GstSampleTrack>> tracks_copy() const {
    std::lock_guard g(mutex);
    return tracks;
  }

  // Tracks (peer_connection_tracks.cpp).
  Result<std::shared_ptr<SampleTrack>> add_track(std::string id, std::string stream_id, GstSampleTrack::Kind kind,
                                                 std::optional<uint32_t> ssrc);
  Result<void> bind_tracks(const webrtc::SdpInfo& offer);
  // Sends from every transceiver that carries a local track; NACK on video. The rest are inactive.
  void configure_transceivers();
  // A description as webrtcbin made it, with the track ids and H.264 format lines put right.
  void rewrite_local_description(std::string& sdp) const;

  // Promises (peer_connection_descriptions.cpp): emits a webrtcbin action that answers through a
  // promise, and waits for the answer.
  boost::asio::awaitable<Result<GstPromise*>> run_promise(const char* what, std::function<void(GstPromise*)> emit);

  // ICE (peer_connection_ice.cpp).
  // STUN, TURN, local addresses and keep-alive checks; fails on a TURN URI webrtcbin refuses.
  Result<void> configure_ice(const PeerConnectionConfig& config);
  void connect_ice_signals();
  void hook_ice_transport();

  // Liveness (peer_connection_liveness.cpp).
  // Notes the time of every packet the peer sends us, on the ICE transport's receiving element.
  void listen_to_peer(GstElement* ice_src);
  // From "connected" on, fails the connection once the peer has sent nothing for
  // kPeerSilenceLimit. On the strand.
  void watch_peer_silence();
  void check_peer_silence();
  // After our answer: fails the connection if it has not reached "connected" within
  // connect_limit. Any thread.
  void watch_connect_deadline();
  // Reports ICE and the connection failed on our own judgement, once. On the strand.
  void judge_failed();

  // Data channels (peer_connection_channels.cpp).
  void add_remote_channel(GstWebRTCDataChannel* ch);
  void connect_channel_signals();
  // Closes every open data channel while the transport still runs, so that the peer sees each
  // close at once (a stream reset) instead of when its ICE checks time out; waits until webrtcbin
  // reports them closed, at most kChannelCloseLimit.
  boost::asio::awaitable<void> close_channels_at_peer();
  // Reports every channel closed and lets them go.
  void release_channels();
  void remote_channel_closed();

  // The peer's end of the connection (peer_connection.cpp): reported once, not after our close.
  void report_peer_closed(const char* how);
  // The same, when the peer's transport itself has closed.
  void report_peer_transport_closed(const char* how);
  void watch_peer_transport();
};

namespace webrtc {

// webrtcbin's signal handlers hold the connection weakly: a signal after its end does nothing.
using WeakImpl = std::weak_ptr<RTCPeerConnection::Impl>;
inline void free_weak_impl(gpointer data, GClosure*) { delete static_cast<WeakImpl*>(data); }

template <class F>
void with_impl(gpointer data, F&& f) {
  if (auto self = static_cast<WeakImpl*>(data)->lock()) f(*self);
}

template <class Callback>
void connect_weak(gpointer instance, const char* signal, Callback cb, const std::shared_ptr<RTCPeerConnection::Impl>& impl) {
  g_signal_connect_data(instance, signal, G_CALLBACK(cb), new WeakImpl(impl), free_weak_impl, GConnectFlags(0));
}

}  // namespace webrtc
}  // namespace zvr
