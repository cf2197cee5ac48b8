#include "webrtc/peer_connection.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "util/channels.h"
#include "webrtc/dtls_close.h"
#include "webrtc/gst_data_channel.h"
#include "webrtc/playout_delay_extension.h"
#include "webrtc/sdp_info.h"

namespace zvr {

namespace asio = boost::asio;
using webrtc::GstRtcDataChannel;

const char* state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

const char* state_name(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::Unspecified: return "Unspecified";
    case IceConnectionState::New: return "New";
    case IceConnectionState::Checking: return "Checking";
    case IceConnectionState::Connected: return "Connected";
    case IceConnectionState::Completed: return "Completed";
    case IceConnectionState::Disconnected: return "Disconnected";
    case IceConnectionState::Failed: return "Failed";
    case IceConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

const char* page_state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "Unspecified";
}

std::vector<std::string> default_local_addresses() {
  std::vector<std::string> out;
  const char* env = std::getenv("ZVR_ICE_LOCAL_ADDRESSES");
  if (!env) return out;
  std::string s(env);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    if (!item.empty()) out.push_back(item);
    pos = end + 1;
  }
  return out;
}

Result<void> prepare_webrtc_stack() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = std::string("GStreamer init failed: ") + (err && err->message ? err->message : "unknown");
      if (err) g_error_free(err);
      return;
    }
    for (const char* f : {"webrtcbin", "appsrc", "rtph264pay", "rtpopuspay", "capsfilter", "dtlsdec"}) {
      GstElementFactory* fac = gst_element_factory_find(f);
      if (!fac) {
        failure = std::string("GStreamer element missing: ") + f;
        return;
      }
      gst_object_unref(fac);
    }
    // The DTLS certificate is made by the first dtlsdec and cached for the process: keep one.
    static GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
    if (dtls) gst_object_ref_sink(dtls);
  });
  if (!failure.empty()) return CoreError::network(failure);
  return {};
}

namespace {

constexpr auto kPromiseTimeout = std::chrono::seconds(10);
// How long a close waits for the peer to acknowledge its channels' closes: a live peer answers
// within a round trip, a vanished one never does.
constexpr auto kChannelCloseLimit = std::chrono::milliseconds(1500);
constexpr auto kTransportGrace = std::chrono::milliseconds(100);
// How long a close waits for the DTLS close_notify to leave; it is sent from memory at once.
constexpr auto kDtlsCloseLimit = std::chrono::milliseconds(250);
// About one second of video: beyond it the connection cannot keep up and samples are dropped.
constexpr guint64 kMaxQueuedVideoBuffers = 30;
constexpr guint64 kMaxQueuedAudioBuffers = 50;

PeerConnectionState map_pc(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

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
  return IceConnectionState::Unspecified;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A promise answered on webrtcbin's thread, awaited on the runtime.
struct PromiseWait {
  util::OneShotSender<util::Unit> tx;
};

void promise_changed(GstPromise*, gpointer data) { static_cast<PromiseWait*>(data)->tx.send(util::Unit{}); }
void promise_free(gpointer data) { delete static_cast<PromiseWait*>(data); }

struct PromisePtr {
  GstPromise* p = nullptr;
  ~PromisePtr() {
    if (p) gst_promise_unref(p);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// A local track: appsrc -> payloader -> capsfilter -> webrtcbin sink_<m-line>.

class GstSampleTrack : public SampleTrack, public std::enable_shared_from_this<GstSampleTrack> {
 public:
  enum class Kind { H264, Opus };
  GstSampleTrack(std::string id, std::string stream_id, Kind kind, uint32_t ssrc)
      : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind), ssrc_(ssrc) {}
  ~GstSampleTrack() override {
    if (appsrc_) gst_object_unref(appsrc_);
  }

  const std::string& id() const override { return id_; }
  Kind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }

  Result<void> write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) override {
    if (closed_.load(std::memory_order_acquire)) return CoreError::network("track \"" + id_ + "\" is closed");
    if (data.empty()) return CoreError::network("empty sample");
    // Nothing queues before the connection is up: appsrc's queue would grow without bound.
    if (!live_.load(std::memory_order_acquire)) return {};
    GstElement* src = nullptr;
    {
      std::lock_guard g(mutex_);
      if (appsrc_) src = GST_ELEMENT(gst_object_ref(appsrc_));
    }
    if (!src) return {};  // the offer gave this track no m-line
    guint64 limit = kind_ == Kind::H264 ? kMaxQueuedVideoBuffers : kMaxQueuedAudioBuffers;
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(src)) >= limit) {
      gst_object_unref(src);
      // A dropped access unit breaks the picture until the next key frame.
      if (kind_ == Kind::H264 && !keyframe_after_drop_.exchange(true)) request_keyframe();
      return {};
    }
    GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size());
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    GstFlowReturn fr = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    gst_object_unref(src);
    if (fr == GST_FLOW_OK) keyframe_after_drop_.store(false);
    if (fr != GST_FLOW_OK && fr != GST_FLOW_FLUSHING) {
      return CoreError::network(std::string("track \"") + id_ + "\" push failed: " + gst_flow_get_name(fr));
    }
    return {};
  }

  void set_keyframe_request_handler(std::function<void()> handler) override {
    std::lock_guard g(mutex_);
    keyframe_handler_ = std::move(handler);
  }

  void request_keyframe() {
    std::function<void()> h;
    {
      std::lock_guard g(mutex_);
      h = keyframe_handler_;
    }
    if (h) h();
  }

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
  std::optional<guint> mline() const {
    std::lock_guard g(mutex_);
    return mline_;
  }
  // " msid:<stream> <transceiver>" as webrtcbin writes it, and as it should read.
  std::optional<std::pair<std::string, std::string>> msid_rewrite() const {
    std::lock_guard g(mutex_);
    if (transceiver_name_.empty()) return std::nullopt;
    return std::pair{" msid:" + stream_id_ + " " + transceiver_name_ + "\r", " msid:" + stream_id_ + " " + id_ + "\r"};
  }

 private:
  std::string id_, stream_id_;
  Kind kind_;
  uint32_t ssrc_;
  mutable std::mutex mutex_;
  GstElement* appsrc_ = nullptr;
  std::optional<guint> mline_;
  std::string transceiver_name_;
  std::function<void()> keyframe_handler_;
  std::atomic<bool> live_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> keyframe_after_drop_{false};
};

namespace {

using WeakTrack = std::weak_ptr<GstSampleTrack>;

GstPadProbeReturn keyframe_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev && gst_video_event_is_force_key_unit(ev)) {
    if (auto t = static_cast<WeakTrack*>(data)->lock()) t->request_keyframe();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

Result<void> GstSampleTrack::bind(GstElement* pipeline, GstElement* webrtc, guint mline, int pt,
                                  std::optional<int> playout_delay_ext) {
  bool video = kind_ == Kind::H264;
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!src || !pay || !filter) {
    for (GstElement* e : {src, pay, filter}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return CoreError::network("cannot create the media branch of track \"" + id_ + "\"");
  }
  GstCaps* src_caps = video ? gst_caps_from_string(
                                  "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline")
                            : gst_caps_from_string("audio/x-opus,rate=48000,channels=2,channel-mapping-family=0");
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps, nullptr);
  gst_caps_unref(src_caps);
  g_object_set(pay, "pt", static_cast<guint>(pt), "ssrc", static_cast<guint>(ssrc_), nullptr);
  if (video) g_object_set(pay, "config-interval", -1, nullptr);
  GstCaps* rtp_caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, video ? "video" : "audio", "encoding-name", G_TYPE_STRING,
      video ? "H264" : "OPUS", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, video ? 90000 : 48000, "ssrc",
      G_TYPE_UINT, static_cast<guint>(ssrc_), nullptr);
  // Frames shown as soon as they are decoded: the caps field makes the payloader write the
  // extension and the answer accept it.
  if (video && playout_delay_ext && webrtc::register_playout_delay_extension()) {
    gst_caps_set_simple(rtp_caps, ("extmap-" + std::to_string(*playout_delay_ext)).c_str(), G_TYPE_STRING,
                        webrtc::kPlayoutDelayUri, nullptr);
  }
  g_object_set(filter, "caps", rtp_caps, nullptr);
  gst_caps_unref(rtp_caps);

  gst_bin_add_many(GST_BIN(pipeline), src, pay, filter, nullptr);
  std::string pad_name = "sink_" + std::to_string(mline);
  GstPad* sink = gst_element_request_pad_simple(webrtc, pad_name.c_str());
  if (sink) {
    // The browser sees the stream id and the track id through a=msid.
    g_object_set(sink, "msid", stream_id_.c_str(), nullptr);
    GstObject* tr = nullptr;
    g_object_get(sink, "transceiver", &tr, nullptr);
    if (tr) {
      // webrtcbin names the track after its transceiver; descriptions get the track id instead.
      gchar* name = gst_object_get_name(tr);
      if (name) transceiver_name_ = name;
      g_free(name);
      gst_object_unref(tr);
    }
  }
  GstPad* filter_src = gst_element_get_static_pad(filter, "src");
  bool ok = sink && gst_element_link_many(src, pay, filter, nullptr) &&
            gst_pad_link(filter_src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(filter_src);
  if (sink) gst_object_unref(sink);
  if (!ok) {
    for (GstElement* e : {src, pay, filter}) {
      gst_element_set_locked_state(e, TRUE);
      gst_bin_remove(GST_BIN(pipeline), e);
    }
    return CoreError::network("cannot link track \"" + id_ + "\" to m-line " + std::to_string(mline));
  }
  GstPad* src_pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, keyframe_probe, new WeakTrack(weak_from_this()),
                    [](gpointer d) { delete static_cast<WeakTrack*>(d); });
  gst_object_unref(src_pad);
  gst_element_sync_state_with_parent(filter);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  std::lock_guard g(mutex_);
  appsrc_ = GST_ELEMENT(gst_object_ref(src));
  mline_ = mline;
  return {};
}

// ---------------------------------------------------------------------------------------------

struct RTCPeerConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, asio::any_io_executor blk)
      : executor(ex), blocking(std::move(blk)), strand(asio::make_strand(std::move(ex))) {}
  asio::any_io_executor executor;
  asio::any_io_executor blocking;
  asio::strand<asio::any_io_executor> strand;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCICETransport* ice_transport = nullptr;

  mutable std::mutex mutex;
  std::function<void(std::optional<IceCandidateInit>)> on_candidate;
  std::function<void(PeerConnectionState)> on_pc_state;
  std::function<void(IceConnectionState)> on_ice_state;
  std::function<void(std::shared_ptr<RTCDataChannel>)> on_channel;
  std::vector<std::shared_ptr<GstSampleTrack>> tracks;
  // The connection keeps its channels alive until it closes: handlers often hold none.
  std::vector<std::shared_ptr<GstRtcDataChannel>> channels;
  std::vector<webrtc::SdpMedia> local_media;
  std::vector<webrtc::SdpMedia> remote_media;
  std::optional<std::string> local_sdp, remote_sdp;
  bool tracks_bound = false;

  std::atomic<PeerConnectionState> pc_state{PeerConnectionState::New};
  std::atomic<IceConnectionState> ice_state{IceConnectionState::New};
  std::atomic<bool> closed{false};
  std::atomic<bool> torn_down{false};
  std::thread teardown_thread;

  ~Impl() {
    if (teardown_thread.joinable()) {
      if (teardown_thread.get_id() == std::this_thread::get_id()) teardown_thread.detach();
      else teardown_thread.join();
    }
    if (!pipeline) return;
    GstElement* p = pipeline;
    GstWebRTCICETransport* t = ice_transport;
    if (torn_down.load()) {
      if (t) gst_object_unref(t);
      gst_object_unref(p);
      return;
    }
    // Possibly on one of the pipeline's own threads: stop it from a thread of its own.
    std::thread([p, t] {
      gst_element_set_state(p, GST_STATE_NULL);
      if (t) gst_object_unref(t);
      gst_object_unref(p);
    }).detach();
  }

  template <class F>
  void post(F&& f) {
    asio::post(strand, std::forward<F>(f));
  }

  void report_pc_state(PeerConnectionState s) {
    post([self = shared_from_this(), s] {
      if (self->pc_state.load() == s) return;
      self->pc_state.store(s);
      bool live = s == PeerConnectionState::Connected;
      std::vector<std::shared_ptr<GstSampleTrack>> tracks;
      {
        std::lock_guard g(self->mutex);
        tracks = self->tracks;
      }
      for (auto& t : tracks) {
        if (live) {
          t->set_live(true);
          // Start the picture with a key frame.
          if (t->kind() == GstSampleTrack::Kind::H264) t->request_keyframe();
        } else if (s == PeerConnectionState::Failed || s == PeerConnectionState::Closed) {
          t->set_live(false);
        }
      }
      std::function<void(PeerConnectionState)> h;
      {
        std::lock_guard g(self->mutex);
        h = self->on_pc_state;
      }
      if (h) h(s);
    });
  }

  void report_ice_state(IceConnectionState s) {
    post([self = shared_from_this(), s] {
      if (self->ice_state.load() == s) return;
      self->ice_state.store(s);
      std::function<void(IceConnectionState)> h;
      {
        std::lock_guard g(self->mutex);
        h = self->on_ice_state;
      }
      if (h) h(s);
    });
  }

  void add_remote_channel(GstWebRTCDataChannel* ch) {
    auto dc = GstRtcDataChannel::make(ch, executor);
    dc->connect();
    {
      std::lock_guard g(mutex);
      channels.push_back(dc);
    }
    post([self = shared_from_this(), dc] {
      std::function<void(std::shared_ptr<RTCDataChannel>)> h;
      {
        std::lock_guard g(self->mutex);
        h = self->on_channel;
      }
      if (h) h(dc);
      dc->start();
    });
  }

  void hook_ice_transport();

  // Closes every open data channel while the transport still runs, so that the peer sees each
  // close at once (a stream reset) instead of when its ICE checks time out; waits until webrtcbin
  // reports them closed, at most kChannelCloseLimit.
  asio::awaitable<void> close_channels_at_peer() {
    auto st = pc_state.load();
    if (st != PeerConnectionState::Connected && st != PeerConnectionState::Disconnected) co_return;
    // Channels the peer has opened may still wait in webrtcbin's queue to be announced: a round
    // through that queue announces them first, so none is left open.
    if (auto flushed = co_await run_promise("get-stats", [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, p); })) {
      gst_promise_unref(*flushed);
    }
    std::vector<std::shared_ptr<GstRtcDataChannel>> open;
    {
      std::lock_guard g(mutex);
      for (auto& c : channels) {
        if (c->transport_open()) open.push_back(c);
      }
    }
    if (open.empty()) co_return;
    auto [tx, rx] = util::make_oneshot<util::Unit>();
    struct Pending {
      std::atomic<size_t> left;
      util::OneShotSender<util::Unit> done;
    };
    auto pending = std::make_shared<Pending>(open.size(), std::move(tx));
    for (auto& c : open) {
      c->when_closed([pending] {
        if (pending->left.fetch_sub(1) == 1) pending->done.send(util::Unit{});
      });
      c->close();
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kChannelCloseLimit);
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return;  // the peer did not answer: nothing more to wait for
    // Both sides have closed; the last acknowledgements of the peer's resets are still on their
    // way out. Without them the peer's channels stay "closing" until its ICE checks fail.
    timer.expires_after(kTransportGrace);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Handlers may hold the last reference to the connection: destroy them outside the lock.
  void drop_handlers() {
    decltype(on_candidate) a;
    decltype(on_pc_state) b;
    decltype(on_ice_state) c;
    decltype(on_channel) d;
    {
      std::lock_guard g(mutex);
      a.swap(on_candidate);
      b.swap(on_pc_state);
      c.swap(on_ice_state);
      d.swap(on_channel);
    }
  }

  // Emits a webrtcbin action that answers through a promise, and waits for the answer.
  asio::awaitable<Result<GstPromise*>> run_promise(const char* what, std::function<void(GstPromise*)> emit) {
    auto [tx, rx] = util::make_oneshot<util::Unit>();
    auto* wait = new PromiseWait{std::move(tx)};
    GstPromise* promise = gst_promise_new_with_change_func(promise_changed, wait, promise_free);
    emit(promise);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kPromiseTimeout);
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      gst_promise_interrupt(promise);
      gst_promise_unref(promise);
      co_return CoreError::network(std::string(what) + " timed out");
    }
    GstPromiseResult res = gst_promise_wait(promise);
    if (res != GST_PROMISE_RESULT_REPLIED) {
      gst_promise_unref(promise);
      co_return CoreError::network(std::string(what) + " was not answered");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      std::string m = std::string(what) + " failed: " + (err && err->message ? err->message : "unknown error");
      if (err) g_error_free(err);
      gst_promise_unref(promise);
      co_return CoreError::network(m);
    }
    co_return promise;
  }

  Result<void> bind_tracks(const webrtc::SdpInfo& offer) {
    std::vector<std::shared_ptr<GstSampleTrack>> ts;
    {
      std::lock_guard g(mutex);
      if (tracks_bound) return {};
      tracks_bound = true;
      ts = tracks;
    }
    size_t next_video = 0, next_audio = 0;
    auto next_mline = [&](const char* kind, size_t& cursor) -> std::optional<size_t> {
      for (; cursor < offer.media.size(); ++cursor) {
        if (offer.media[cursor].kind == kind) return cursor++;
      }
      return std::nullopt;
    };
    for (auto& t : ts) {
      bool video = t->kind() == GstSampleTrack::Kind::H264;
      auto idx = video ? next_mline("video", next_video) : next_mline("audio", next_audio);
      if (!idx) continue;  // no m-line for this track: it stays unbound
      const auto& m = offer.media[*idx];
      std::optional<int> pt = video ? m.h264_pt : m.opus_pt;
      if (!pt || m.rejected) {
        std::fprintf(stderr, "[WebRTC] m-line %zu offers no usable %s format; track \"%s\" stays unsent\n", *idx,
                     video ? "H.264" : "Opus", t->id().c_str());
        continue;
      }
      if (auto r = t->bind(pipeline, webrtc, static_cast<guint>(*idx), *pt, m.playout_delay_ext); !r) return r;
    }
    return {};
  }

  // Sends from every transceiver that carries a local track; NACK on video. The rest are inactive.
  void configure_transceivers() {
    std::vector<std::pair<guint, bool>> ours;  // m-line, video
    {
      std::lock_guard g(mutex);
      for (auto& t : tracks) {
        if (auto ml = t->mline()) ours.emplace_back(*ml, t->kind() == GstSampleTrack::Kind::H264);
      }
    }
    GArray* arr = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &arr);
    if (!arr) return;
    for (guint i = 0; i < arr->len; ++i) {
      GstWebRTCRTPTransceiver* tr = g_array_index(arr, GstWebRTCRTPTransceiver*, i);
      guint mline = G_MAXUINT;
      g_object_get(tr, "mlineindex", &mline, nullptr);
      auto it = std::find_if(ours.begin(), ours.end(), [&](auto& p) { return p.first == mline; });
      if (it == ours.end()) {
        g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
        continue;
      }
      g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
      if (it->second) g_object_set(tr, "do-nack", TRUE, nullptr);
    }
    g_array_unref(arr);
  }
};

namespace {

using WeakImpl = std::weak_ptr<RTCPeerConnection::Impl>;
void free_weak_impl(gpointer data, GClosure*) { delete static_cast<WeakImpl*>(data); }

template <class F>
void with_impl(gpointer data, F&& f) {
  if (auto self = static_cast<WeakImpl*>(data)->lock()) f(*self);
}

void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    if (pc.closed.load()) return;
    std::string text = candidate ? candidate : "";
    if (text.rfind("a=", 0) == 0) text.erase(0, 2);
    if (text.empty()) return;
    IceCandidateInit c;
    c.candidate = std::move(text);
    c.sdp_mline_index = static_cast<uint16_t>(mline);
    {
      std::lock_guard g(pc.mutex);
      if (mline < pc.local_media.size()) {
        const auto& m = pc.local_media[mline];
        if (!m.mid.empty()) c.sdp_mid = m.mid;
        if (!m.ice_ufrag.empty()) c.username_fragment = m.ice_ufrag;
      }
    }
    pc.post([self = pc.shared_from_this(), c = std::move(c)] {
      std::function<void(std::optional<IceCandidateInit>)> h;
      {
        std::lock_guard g(self->mutex);
        h = self->on_candidate;
      }
      if (h) h(c);
    });
  });
}

void on_gathering_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || pc.closed.load()) return;
    pc.post([self = pc.shared_from_this()] {
      std::function<void(std::optional<IceCandidateInit>)> h;
      {
        std::lock_guard g(self->mutex);
        h = self->on_candidate;
      }
      if (h) h(std::nullopt);
    });
  });
}

void on_pc_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    if (pc.closed.load()) return;  // close() reports "closed" itself
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &st, nullptr);
    pc.report_pc_state(map_pc(st));
  });
}

void on_ice_transport_state_cb(GstWebRTCICETransport* t, GParamSpec*, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    if (pc.closed.load()) return;
    GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(t, "state", &st, nullptr);
    pc.report_ice_state(map_ice(st));
  });
}

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    if (!pc.closed.load()) pc.add_remote_channel(ch);
  });
}

GstBusSyncReply bus_cb(GstBus*, GstMessage* msg, gpointer data) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gchar* dbg = nullptr;
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) gst_message_parse_error(msg, &err, &dbg);
      else gst_message_parse_warning(msg, &err, &dbg);
      // Once the connection is closing, a peer that has gone refuses what is still sent to it
      // ("Could not write to resource"): the expected end of a session, not a fault to report.
      auto self = static_cast<WeakImpl*>(data)->lock();
      const bool closing = !self || self->closed.load();
      if (closing && err && err->domain == GST_RESOURCE_ERROR) {
        g_error_free(err);
        g_free(dbg);
        break;
      }
      std::fprintf(stderr, "[WebRTC] GStreamer %s from %s: %s\n",
                   GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ? "error" : "warning", GST_OBJECT_NAME(msg->src),
                   err && err->message ? err->message : "?");
      if (err) g_error_free(err);
      g_free(dbg);
      break;
    }
    default: break;
  }
  // Nobody pops this bus: drop everything so it never grows. A dropped message belongs to the
  // handler: one left alive keeps its source, and with it the whole pipeline, for ever.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

void RTCPeerConnection::Impl::hook_ice_transport() {
  if (ice_transport) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
  }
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
  ice_transport = ice;
  g_signal_connect_data(ice, "notify::state", G_CALLBACK(on_ice_transport_state_cb),
                        new WeakImpl(weak_from_this()), free_weak_impl, GConnectFlags(0));
  GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(ice, "state", &st, nullptr);
  report_ice_state(map_ice(st));
}

// ---------------------------------------------------------------------------------------------

RTCPeerConnection::RTCPeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RTCPeerConnection::~RTCPeerConnection() { impl_->drop_handlers(); }

Result<std::shared_ptr<RTCPeerConnection>> RTCPeerConnection::create(asio::any_io_executor executor,
                                                                     asio::any_io_executor blocking,
                                                                     PeerConnectionConfig config) {
  if (auto r = prepare_webrtc_stack(); !r) return r.error();

  auto impl = std::make_shared<Impl>(executor, blocking);
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->pipeline || !impl->webrtc) {
    if (impl->webrtc) gst_object_unref(gst_object_ref_sink(impl->webrtc));
    if (impl->pipeline) gst_object_unref(impl->pipeline);
    impl->pipeline = nullptr;
    impl->torn_down = true;
    return CoreError::network("cannot create webrtcbin");
  }
  gst_object_ref_sink(impl->pipeline);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);  // the pipeline owns it
  impl->torn_down = true;  // nothing runs yet

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
  gst_bus_set_sync_handler(bus, bus_cb, new WeakImpl(impl), [](gpointer data) { delete static_cast<WeakImpl*>(data); });
  gst_object_unref(bus);

  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.stun_server) g_object_set(impl->webrtc, "stun-server", config.stun_server->c_str(), nullptr);
  for (const auto& turn : config.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) return CoreError::network("webrtcbin refused a TURN server URL");  // never echo: it holds the credential
  }

  GObject* ice = nullptr;
  g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    std::vector<std::string> addrs = config.local_addresses;
    for (auto& a : default_local_addresses()) addrs.push_back(a);
    for (const auto& a : addrs) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
      if (!ok) std::fprintf(stderr, "[WebRTC] local address %s not accepted by the ICE agent\n", a.c_str());
    }
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // Without checks that need an answer, a peer that vanished is never noticed.
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  auto weak = [&] { return new WeakImpl(impl); };
  g_signal_connect_data(impl->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), weak(), free_weak_impl,
                        GConnectFlags(0));
  g_signal_connect_data(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_cb), weak(),
                        free_weak_impl, GConnectFlags(0));
  g_signal_connect_data(impl->webrtc, "notify::connection-state", G_CALLBACK(on_pc_state_cb), weak(),
                        free_weak_impl, GConnectFlags(0));
  g_signal_connect_data(impl->webrtc, "on-data-channel", G_CALLBACK(on_data_channel_cb), weak(), free_weak_impl,
                        GConnectFlags(0));

  impl->torn_down = false;
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(impl->pipeline, GST_STATE_NULL);
    impl->torn_down = true;
    return CoreError::network("webrtcbin pipeline cannot start");
  }
  return std::shared_ptr<RTCPeerConnection>(new RTCPeerConnection(std::move(impl)));
}

Result<std::shared_ptr<SampleTrack>> RTCPeerConnection::add_h264_track(std::string id, std::string stream_id,
                                                                         std::optional<uint32_t> ssrc) {
  std::lock_guard g(impl_->mutex);
  if (impl_->closed.load()) return CoreError::network("peer connection is closed");
  if (impl_->tracks_bound) return CoreError::network("tracks must be added before the remote offer");
  for (auto& t : impl_->tracks) {
    if (t->id() == id) return CoreError::network("track \"" + id + "\" exists already");
  }
  static std::mt19937 rng(std::random_device{}());
  auto t = std::make_shared<GstSampleTrack>(std::move(id), std::move(stream_id), GstSampleTrack::Kind::H264,
                                            ssrc ? *ssrc : static_cast<uint32_t>(rng()) | 1u);
  impl_->tracks.push_back(t);
  return std::shared_ptr<SampleTrack>(t);
}

Result<std::shared_ptr<SampleTrack>> RTCPeerConnection::add_opus_track(std::string id, std::string stream_id,
                                                                         std::optional<uint32_t> ssrc) {
  std::lock_guard g(impl_->mutex);
  if (impl_->closed.load()) return CoreError::network("peer connection is closed");
  if (impl_->tracks_bound) return CoreError::network("tracks must be added before the remote offer");
  for (auto& t : impl_->tracks) {
    if (t->id() == id) return CoreError::network("track \"" + id + "\" exists already");
  }
  static std::mt19937 rng(std::random_device{}());
  auto t = std::make_shared<GstSampleTrack>(std::move(id), std::move(stream_id), GstSampleTrack::Kind::Opus,
                                            ssrc ? *ssrc : static_cast<uint32_t>(rng()) | 1u);
  impl_->tracks.push_back(t);
  return std::shared_ptr<SampleTrack>(t);
}

Result<std::shared_ptr<RTCDataChannel>> RTCPeerConnection::create_data_channel(const std::string& label,
                                                                               DataChannelInit init) {
  if (impl_->closed.load()) return CoreError::network("peer connection is closed");
  if (label.empty() || has_control(label)) return CoreError::network("invalid data-channel label");
  GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                         init.ordered ? TRUE : FALSE, nullptr);
  if (init.max_packet_life_time) gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, *init.max_packet_life_time, nullptr);
  if (init.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *init.max_retransmits, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  if (!ch) return CoreError::network("webrtcbin could not create data channel \"" + label + "\"");
  auto dc = GstRtcDataChannel::make(ch, impl_->executor);
  gst_object_unref(ch);
  dc->connect();
  dc->start();
  std::lock_guard g(impl_->mutex);
  impl_->channels.push_back(dc);
  return std::shared_ptr<RTCDataChannel>(dc);
}

namespace {

// Applies a description with webrtcbin's set-remote/local-description and checks that it took:
// webrtcbin answers the promise the same whether it applied the description or not.
asio::awaitable<Result<void>> apply_description(RTCPeerConnection::Impl& impl, const SessionDescription& desc,
                                                bool remote) {
  const char* signal = remote ? "set-remote-description" : "set-local-description";
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(desc.sdp.c_str(), &msg);
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(
      desc.type == SessionDescription::Type::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  auto r = co_await impl.run_promise(signal, [&](GstPromise* p) { g_signal_emit_by_name(impl.webrtc, signal, d, p); });
  gst_webrtc_session_description_free(d);
  if (!r) co_return r.error();
  gst_promise_unref(*r);
  GstWebRTCSessionDescription* applied = nullptr;
  g_object_get(impl.webrtc, remote ? "remote-description" : "local-description", &applied, nullptr);
  if (!applied) co_return CoreError::network(std::string(signal) + " failed: the description was not applied");
  gst_webrtc_session_description_free(applied);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> RTCPeerConnection::set_remote_description(SessionDescription desc) {
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  auto info = webrtc::parse_sdp(desc.sdp);
  if (!info) co_return info.error();
  if (desc.type == SessionDescription::Type::Offer) {
    if (auto r = impl->bind_tracks(*info); !r) co_return r.error();
  }
  auto applied = co_await apply_description(*impl, desc, true);
  if (!applied) co_return applied.error();
  {
    std::lock_guard g(impl->mutex);
    impl->remote_media = info->media;
    impl->remote_sdp = desc.sdp;
  }
  if (desc.type == SessionDescription::Type::Offer) impl->configure_transceivers();
  co_return Result<void>{};
}

namespace {

asio::awaitable<Result<SessionDescription>> make_description(RTCPeerConnection::Impl& impl, bool answer) {
  const char* action = answer ? "create-answer" : "create-offer";
  if (impl.closed.load()) co_return CoreError::network("peer connection is closed");
  auto r = co_await impl.run_promise(action, [&](GstPromise* p) { g_signal_emit_by_name(impl.webrtc, action, nullptr, p); });
  if (!r) co_return r.error();
  PromisePtr promise{*r};
  const GstStructure* reply = gst_promise_get_reply(promise.p);
  GstWebRTCSessionDescription* d = nullptr;
  if (reply) gst_structure_get(reply, answer ? "answer" : "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  if (!d || !d->sdp) {
    if (d) gst_webrtc_session_description_free(d);
    co_return CoreError::network(std::string(action) + " gave no description");
  }
  gchar* text = gst_sdp_message_as_text(d->sdp);
  SessionDescription out{answer ? SessionDescription::Type::Answer : SessionDescription::Type::Offer, text ? text : ""};
  g_free(text);
  {
    std::lock_guard g(impl.mutex);
    for (auto& t : impl.tracks) {
      auto rw = t->msid_rewrite();
      if (!rw) continue;
      for (size_t pos = 0; (pos = out.sdp.find(rw->first, pos)) != std::string::npos; pos += rw->second.size()) {
        out.sdp.replace(pos, rw->first.size(), rw->second);
      }
    }
  }
  gst_webrtc_session_description_free(d);
  auto info = webrtc::parse_sdp(out.sdp);
  if (!info) co_return CoreError::network(std::string(action) + " gave an unusable description: " + info.error().message());
  co_return out;
}

}  // namespace

asio::awaitable<Result<SessionDescription>> RTCPeerConnection::create_answer() {
  auto impl = impl_;
  {
    std::lock_guard g(impl->mutex);
    if (!impl->remote_sdp) co_return CoreError::network("create-answer needs the remote offer first");
  }
  co_return co_await make_description(*impl, true);
}

asio::awaitable<Result<SessionDescription>> RTCPeerConnection::create_offer() {
  auto impl = impl_;
  co_return co_await make_description(*impl, false);
}

asio::awaitable<Result<void>> RTCPeerConnection::set_local_description(SessionDescription desc) {
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  auto info = webrtc::parse_sdp(desc.sdp);
  if (!info) co_return info.error();
  {
    // Candidates may be gathered before the promise is answered: know their mids already.
    std::lock_guard g(impl->mutex);
    impl->local_media = info->media;
  }
  auto applied = co_await apply_description(*impl, desc, false);
  if (!applied) co_return applied.error();
  {
    std::lock_guard g(impl->mutex);
    impl->local_sdp = desc.sdp;
  }
  impl->hook_ice_transport();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RTCPeerConnection::add_ice_candidate(IceCandidateInit c) {
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  std::string text = c.candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  if (text.empty()) co_return Result<void>{};  // end of candidates: nothing to add
  if (text.rfind("candidate:", 0) != 0 || has_control(text)) {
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
    if (mline >= impl->remote_media.size()) co_return CoreError::network("ICE candidate for m-line out of range");
  }
  g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", mline, text.c_str());
  co_return Result<void>{};
}

namespace {

nlohmann::json gvalue_to_json(const GValue* v) {
  GType t = G_VALUE_TYPE(v);
  switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_BOOLEAN: return g_value_get_boolean(v) != FALSE;
    case G_TYPE_INT: return g_value_get_int(v);
    case G_TYPE_UINT: return g_value_get_uint(v);
    case G_TYPE_INT64: return g_value_get_int64(v);
    case G_TYPE_UINT64: return g_value_get_uint64(v);
    case G_TYPE_LONG: return g_value_get_long(v);
    case G_TYPE_ULONG: return g_value_get_ulong(v);
    case G_TYPE_FLOAT: return std::isfinite(g_value_get_float(v)) ? nlohmann::json(g_value_get_float(v)) : nlohmann::json();
    case G_TYPE_DOUBLE:
      return std::isfinite(g_value_get_double(v)) ? nlohmann::json(g_value_get_double(v)) : nlohmann::json();
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return s ? nlohmann::json(s) : nlohmann::json();
    }
    case G_TYPE_ENUM: {
      GEnumClass* cls = static_cast<GEnumClass*>(g_type_class_ref(t));
      GEnumValue* ev = g_enum_get_value(cls, g_value_get_enum(v));
      nlohmann::json out = ev ? nlohmann::json(ev->value_nick) : nlohmann::json(g_value_get_enum(v));
      g_type_class_unref(cls);
      return out;
    }
    default: break;
  }
  if (t == GST_TYPE_STRUCTURE) {
    nlohmann::json obj = nlohmann::json::object();
    const GstStructure* s = gst_value_get_structure(v);
    if (!s) return obj;
    gst_structure_foreach(
        s,
        [](GQuark field, const GValue* value, gpointer data) -> gboolean {
          (*static_cast<nlohmann::json*>(data))[g_quark_to_string(field)] = gvalue_to_json(value);
          return TRUE;
        },
        &obj);
    return obj;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> RTCPeerConnection::get_stats() {
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  auto r = co_await impl->run_promise("get-stats", [&](GstPromise* p) {
    g_signal_emit_by_name(impl->webrtc, "get-stats", nullptr, p);
  });
  if (!r) co_return r.error();
  PromisePtr promise{*r};
  nlohmann::json out = nlohmann::json::array();
  const GstStructure* reply = gst_promise_get_reply(promise.p);
  if (!reply) co_return out;
  gst_structure_foreach(
      reply,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) return TRUE;
        nlohmann::json entry = gvalue_to_json(value);
        entry["id"] = g_quark_to_string(field);
        static_cast<nlohmann::json*>(data)->push_back(std::move(entry));
        return TRUE;
      },
      &out);
  co_return out;
}

asio::awaitable<Result<void>> RTCPeerConnection::close() {
  auto impl = impl_;
  if (impl->closed.exchange(true)) co_return Result<void>{};
  std::vector<std::shared_ptr<GstSampleTrack>> tracks;
  {
    std::lock_guard g(impl->mutex);
    tracks = impl->tracks;
  }
  for (auto& t : tracks) t->set_closed();
  const auto st = impl->pc_state.load();
  const bool live = st == PeerConnectionState::Connected || st == PeerConnectionState::Disconnected;
  co_await impl->close_channels_at_peer();
  // Stopping waits for webrtcbin's threads, so it runs on a thread of its own: not on a runtime
  // thread, and not on the blocking pool, which long-running capture loops may fill. A live
  // transport is closed towards the peer first.
  // The thread holds no reference to the connection (it must never be the one to destroy it) and
  // is joined when the connection goes.
  auto [tx, rx] = util::make_oneshot<util::Unit>();
  impl->teardown_thread = std::thread([pipeline = impl->pipeline, bin = impl->webrtc, live,
                                       tx = std::move(tx)]() mutable {
    if (live) webrtc::send_dtls_close_notify(bin, kDtlsCloseLimit);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    tx.send(util::Unit{});
  });
  co_await rx.recv();
  impl->torn_down = true;
  std::vector<std::shared_ptr<GstRtcDataChannel>> channels;
  {
    std::lock_guard g(impl->mutex);
    channels.swap(impl->channels);
  }
  for (auto& c : channels) c->connection_closed();
  // webrtcbin never reports these after a stop.
  impl->report_ice_state(IceConnectionState::Closed);
  impl->report_pc_state(PeerConnectionState::Closed);
  // The handlers usually hold this connection: release them after the last report. close()
  // returns once the handlers have seen "closed".
  auto [done_tx, done_rx] = util::make_oneshot<util::Unit>();
  impl->post([impl, done_tx = std::make_shared<util::OneShotSender<util::Unit>>(std::move(done_tx))] {
    impl->drop_handlers();
    done_tx->send(util::Unit{});
  });
  co_await done_rx.recv();
  co_return Result<void>{};
}

std::vector<std::shared_ptr<RTCDataChannel>> RTCPeerConnection::data_channels() const {
  std::lock_guard g(impl_->mutex);
  return {impl_->channels.begin(), impl_->channels.end()};
}

PeerConnectionState RTCPeerConnection::connection_state() const { return impl_->pc_state.load(); }
IceConnectionState RTCPeerConnection::ice_connection_state() const { return impl_->ice_state.load(); }

std::optional<uint32_t> RTCPeerConnection::ssrc_of(const std::string& track_id) const {
  std::lock_guard g(impl_->mutex);
  for (auto& t : impl_->tracks) {
    if (t->id() == track_id) return t->ssrc();
  }
  return std::nullopt;
}

std::optional<std::string> RTCPeerConnection::local_description_sdp() const {
  std::lock_guard g(impl_->mutex);
  return impl_->local_sdp;
}

std::optional<std::string> RTCPeerConnection::remote_description_sdp() const {
  std::lock_guard g(impl_->mutex);
  return impl_->remote_sdp;
}

void RTCPeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_candidate = std::move(handler);
}

void RTCPeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_pc_state = std::move(handler);
}

void RTCPeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_ice_state = std::move(handler);
}

void RTCPeerConnection::on_data_channel(std::function<void(std::shared_ptr<RTCDataChannel>)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_channel = std::move(handler);
}

}  // namespace zvr
