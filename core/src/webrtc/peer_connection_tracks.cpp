// Local media tracks: their GStreamer branches, their binding to the offer's m-lines and the
// transceivers that send them.
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "webrtc/peer_connection_impl.h"
#include "webrtc/playout_delay_extension.h"

namespace zvr {

namespace webrtc {

namespace {

using WeakTrack = std::weak_ptr<GstSampleTrack>;

// A force-key-unit event travelling upstream to the appsrc becomes a key-frame request on the
// track. The probe holds only a weak pointer, so it never keeps the track alive; once the track is
// gone, the event passes on untouched.
GstPadProbeReturn keyframe_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev && gst_video_event_is_force_key_unit(ev)) {
    if (auto t = static_cast<WeakTrack*>(data)->lock()) t->request_keyframe();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Drops the reference bind took; the pipeline keeps its own reference to the element.
GstSampleTrack::~GstSampleTrack() {
  if (appsrc_) gst_object_unref(appsrc_);
}

// Three cases return success without pushing anything: the connection is not live yet, the track
// has no appsrc, or the queue is full. Errors come only from a closed track, an empty sample, or a
// push result other than OK or FLUSHING.
Result<void> GstSampleTrack::write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) {
  if (closed_.load(std::memory_order_acquire)) return CoreError::network("track \"" + id_ + "\" is closed");
  if (data.empty()) return CoreError::network("empty sample");
  // Nothing queues before the connection is up: appsrc's queue would grow without bound.
  if (!live_.load(std::memory_order_acquire)) return {};
  // A reference is taken under the mutex and the push happens outside it, so a push never holds
  // mutex_ and the appsrc cannot be freed mid-push.
  GstElement* src = nullptr;
  {
    std::lock_guard g(mutex_);
    if (appsrc_) src = GST_ELEMENT(gst_object_ref(appsrc_));
  }
  if (!src) return {};  // the offer gave this track no m-line
  // When the appsrc already holds `limit` buffers, the new sample is discarded rather than queued,
  // which bounds latency and memory.
  guint64 limit = kind_ == Kind::H264 ? kMaxQueuedVideoBuffers : kMaxQueuedAudioBuffers;
  if (gst_app_src_get_current_level_buffers(GST_APP_SRC(src)) >= limit) {
    gst_object_unref(src);
    // A dropped access unit breaks the picture until the next key frame.
    if (kind_ == Kind::H264 && !keyframe_after_drop_.exchange(true)) request_keyframe();
    return {};
  }
  // The bytes are copied, so the caller's span need not outlive the call.
  GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size());
  // Only the duration is set here; the timestamp comes from do-timestamp, set in bind.
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
  GstFlowReturn fr = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  gst_object_unref(src);
  if (fr == GST_FLOW_OK) keyframe_after_drop_.store(false);
  // FLUSHING is not reported as an error: the buffer is lost while the pad flushes, but the track
  // is still usable.
  if (fr != GST_FLOW_OK && fr != GST_FLOW_FLUSHING) {
    return CoreError::network(std::string("track \"") + id_ + "\" push failed: " + gst_flow_get_name(fr));
  }
  return {};
}

// The handler is copied out under the lock and called outside it, so a handler may call back into
// the track without deadlocking.
void GstSampleTrack::set_keyframe_request_handler(std::function<void()> handler) {
  std::lock_guard g(mutex_);
  keyframe_handler_ = std::move(handler);
}

void GstSampleTrack::request_keyframe() {
  std::function<void()> h;
  {
    std::lock_guard g(mutex_);
    h = keyframe_handler_;
  }
  if (h) h();
}

// The branch stays linked in the pipeline. A probe that returns DROP discards every buffer and
// buffer list leaving the appsrc, so nothing more reaches webrtcbin. Without an appsrc, nothing
// happens.
void GstSampleTrack::stop_media() {
  GstElement* src = nullptr;
  {
    std::lock_guard g(mutex_);
    if (appsrc_) src = GST_ELEMENT(gst_object_ref(appsrc_));
  }
  if (!src) return;
  GstPad* pad = gst_element_get_static_pad(src, "src");
  if (pad) {
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_object_unref(pad);
  }
  gst_object_unref(src);
}

// Gives the (search, replacement) pair for the local description. The leading space and trailing
// "\r" make only a whole msid value match. For example, stream "s", transceiver
// "webrtctransceiver0" and id "screen" turn " msid:s webrtctransceiver0\r" into " msid:s
// screen\r". There is no pair until bind has recorded a transceiver name.
std::optional<std::pair<std::string, std::string>> GstSampleTrack::msid_rewrite() const {
  std::lock_guard g(mutex_);
  if (transceiver_name_.empty()) return std::nullopt;
  return std::pair{" msid:" + stream_id_ + " " + transceiver_name_ + "\r", " msid:" + stream_id_ + " " + id_ + "\r"};
}

// Builds appsrc → payloader → capsfilter and links it to webrtcbin's sink_<mline>. It then adds a
// key-frame probe, syncs the new elements with the pipeline's state and, only on success, records
// appsrc_, mline_ and pt_. A failure removes the three elements from the pipeline again.
Result<void> GstSampleTrack::bind(GstElement* pipeline, GstElement* webrtc, guint mline, int pt,
                                  std::optional<int> playout_delay_ext) {
  bool video = kind_ == Kind::H264;
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  // Newly made elements are floating: ref_sink followed by unref destroys the ones that were
  // created.
  if (!src || !pay || !filter) {
    for (GstElement* e : {src, pay, filter}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return CoreError::network("cannot create the media branch of track \"" + id_ + "\"");
  }
  GstCaps* src_caps = video ? gst_caps_from_string(
                                  "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline")
                            : gst_caps_from_string("audio/x-opus,rate=48000,channels=2,channel-mapping-family=0");
  // do-timestamp makes the appsrc stamp each pushed buffer with the current running time, which is
  // why write_sample sets only a duration.
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps, nullptr);
  gst_caps_unref(src_caps);
  g_object_set(pay, "pt", static_cast<guint>(pt), "ssrc", static_cast<guint>(ssrc_), nullptr);
  // -1 makes rtph264pay send SPS and PPS with every IDR frame, so a receiver can start decoding at
  // any key frame.
  if (video) g_object_set(pay, "config-interval", -1, nullptr);
  // These caps fix what webrtcbin sees on the m-line's pad: payload type, clock rate and SSRC, the
  // same values the payloader was given.
  GstCaps* rtp_caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, video ? "video" : "audio", "encoding-name", G_TYPE_STRING,
      video ? "H264" : "OPUS", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, video ? 90000 : 48000, "ssrc",
      G_TYPE_UINT, static_cast<guint>(ssrc_), nullptr);
  // Frames shown as soon as they are decoded: the caps field makes the payloader write the
  // extension and the answer accept it.
  if (video && playout_delay_ext && register_playout_delay_extension()) {
    // For example, extension id 3 adds the field "extmap-3" whose value is the playout-delay URI.
    gst_caps_set_simple(rtp_caps, ("extmap-" + std::to_string(*playout_delay_ext)).c_str(), G_TYPE_STRING,
                        kPlayoutDelayUri, nullptr);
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
  // When no sink pad was obtained, linking is not attempted and the elements are removed below.
  bool ok = sink && gst_element_link_many(src, pay, filter, nullptr) &&
            gst_pad_link(filter_src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(filter_src);
  if (sink) gst_object_unref(sink);
  if (!ok) {
    for (GstElement* e : {src, pay, filter}) {
      // Locking the state keeps the bin from changing the elements' state during removal; removing
      // them drops the bin's reference.
      gst_element_set_locked_state(e, TRUE);
      gst_bin_remove(GST_BIN(pipeline), e);
    }
    return CoreError::network("cannot link track \"" + id_ + "\" to m-line " + std::to_string(mline));
  }
  GstPad* src_pad = gst_element_get_static_pad(src, "src");
  // The WeakTrack is owned by the probe and deleted by the destroy notify when the probe goes
  // away.
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, keyframe_probe, new WeakTrack(weak_from_this()),
                    [](gpointer d) { delete static_cast<WeakTrack*>(d); });
  gst_object_unref(src_pad);
  // Downstream elements are started first, so each element is running before its upstream
  // neighbour can push into it.
  gst_element_sync_state_with_parent(filter);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  // These fields are read under the same mutex by write_sample, stop_media and the accessors.
  std::lock_guard g(mutex_);
  appsrc_ = GST_ELEMENT(gst_object_ref(src));
  mline_ = mline;
  pt_ = pt;
  return {};
}

std::shared_ptr<GstSampleTrack> make_sample_track(std::string id, std::string stream_id, GstSampleTrack::Kind kind,
                                                  std::optional<uint32_t> ssrc) {
  // A single generator is shared behind a mutex because tracks may be created concurrently. The "|
  // 1u" makes every chosen SSRC odd, hence never 0: for example, 0x1234 becomes 0x1235. A given
  // ssrc is used as is.
  static std::mutex rng_mutex;
  static std::mt19937 rng(std::random_device{}());
  uint32_t chosen = 0;
  if (ssrc) {
    chosen = *ssrc;
  } else {
    std::lock_guard g(rng_mutex);
    chosen = static_cast<uint32_t>(rng()) | 1u;
  }
  return std::make_shared<GstSampleTrack>(std::move(id), std::move(stream_id), kind, chosen);
}

// For each (m-line index, payload type) pair, sets that format's fmtp parameters to kH264Fmtp. An
// existing "a=fmtp:<pt> " line has its value replaced. Otherwise a new fmtp line is inserted after
// "a=rtpmap:<pt> ". A section with neither is left unchanged.
std::string with_h264_fmtp(std::string sdp, const std::vector<std::pair<guint, int>>& tracks) {
  // Walk the m-sections; in each one of ours, replace the parameters of "a=fmtp:<pt> ..." or add
  // the line after the format's "a=rtpmap:<pt> ...".
  std::vector<size_t> starts;
  for (size_t pos = 0; (pos = sdp.find("m=", pos)) != std::string::npos; pos += 2) {
    // Only "m=" at the start of a line begins a section, so an "m=" inside another attribute's
    // value is not counted.
    if (pos == 0 || sdp[pos - 1] == '\n') starts.push_back(pos);
  }
  // From the last section back, so that the earlier offsets stay valid.
  for (size_t i = starts.size(); i-- > 0;) {
    // i is the section's m-line index, the same index bind recorded for the track.
    auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.first == i; });
    if (it == tracks.end()) continue;
    const size_t begin = starts[i];
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : sdp.size();
    const std::string pt = std::to_string(it->second);
    const std::string fmtp = "a=fmtp:" + pt + " ";
    const std::string rtpmap = "a=rtpmap:" + pt + " ";
    size_t at = sdp.find(fmtp, begin);
    if (at != std::string::npos && at < end) {
      size_t value = at + fmtp.size();
      size_t eol = sdp.find_first_of("\r\n", value);
      // The replacement stops at the line end or, failing that, at the section end, so it never
      // runs into the next section.
      if (eol == std::string::npos || eol > end) eol = end;
      sdp.replace(value, eol - value, kH264Fmtp);
      continue;
    }
    at = sdp.find(rtpmap, begin);
    if (at == std::string::npos || at >= end) continue;
    size_t next = sdp.find('\n', at);
    if (next == std::string::npos || next >= end) continue;
    // For example, pt 102 inserts "a=fmtp:102 " + kH264Fmtp + "\r\n" directly after the rtpmap
    // line.
    sdp.insert(next + 1, fmtp + std::string(kH264Fmtp) + "\r\n");
  }
  return sdp;
}

}  // namespace webrtc

// Tracks can only be added before bind_tracks runs, while the connection is open, and with ids
// unique within the connection. The track is created with the given SSRC or a random odd one.
Result<std::shared_ptr<SampleTrack>> RTCPeerConnection::Impl::add_track(std::string id, std::string stream_id,
                                                                        GstSampleTrack::Kind kind,
                                                                        std::optional<uint32_t> ssrc) {
  std::lock_guard g(mutex);
  if (closed.load()) return CoreError::network("peer connection is closed");
  if (tracks_bound) return CoreError::network("tracks must be added before the remote offer");
  for (auto& t : tracks) {
    if (t->id() == id) return CoreError::network("track \"" + id + "\" exists already");
  }
  auto t = webrtc::make_sample_track(std::move(id), std::move(stream_id), kind, ssrc);
  tracks.push_back(t);
  return std::shared_ptr<SampleTrack>(t);
}

// Tracks are bound in insertion order, each to the next unused m-line of its kind. For example, an
// offer [audio, video, video] and tracks [H.264 a, H.264 b, Opus c] give a→1, b→2, c→0.
// tracks_bound is set before binding, so a second call does nothing even after a failure. The
// first bind error is returned and later tracks stay unbound.
Result<void> RTCPeerConnection::Impl::bind_tracks(const webrtc::SdpInfo& offer) {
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
      // The post-increment consumes the m-line, so the next track of the same kind looks past it.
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
    // The m-line is consumed even though it is unusable, so the track does not fall through to a
    // later m-line.
    if (!pt || m.rejected) {
      std::fprintf(stderr, "[WebRTC] m-line %zu offers no usable %s format; track \"%s\" stays unsent\n", *idx,
                   video ? "H.264" : "Opus", t->id().c_str());
      continue;
    }
    if (auto r = t->bind(pipeline, webrtc, static_cast<guint>(*idx), *pt, m.playout_delay_ext); !r) return r;
  }
  return {};
}

// Transceivers on the m-lines of bound tracks become sendonly, with NACK handling on for video.
// Every other transceiver, including one whose index matches no track, becomes inactive.
void RTCPeerConnection::Impl::configure_transceivers() {
  std::vector<std::pair<guint, bool>> ours;  // m-line, video
  for (auto& t : tracks_copy()) {
    if (auto ml = t->mline()) ours.emplace_back(*ml, t->kind() == GstSampleTrack::Kind::H264);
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

void RTCPeerConnection::Impl::rewrite_local_description(std::string& sdp) const {
  std::vector<std::pair<guint, int>> video;
  for (auto& t : tracks_copy()) {
    auto rw = t->msid_rewrite();
    if (rw) {
      // The search resumes after the inserted text, so the replacement itself is never matched
      // again.
      for (size_t pos = 0; (pos = sdp.find(rw->first, pos)) != std::string::npos; pos += rw->second.size()) {
        sdp.replace(pos, rw->first.size(), rw->second);
      }
    }
    auto ml = t->mline();
    auto pt = t->payload_type();
    if (t->kind() == GstSampleTrack::Kind::H264 && ml && pt) video.emplace_back(*ml, *pt);
  }
  // Only bound H.264 tracks, with both an m-line and a payload type, get their fmtp rewritten.
  if (!video.empty()) sdp = webrtc::with_h264_fmtp(std::move(sdp), video);
}

Result<std::shared_ptr<SampleTrack>> RTCPeerConnection::add_h264_track(std::string id, std::string stream_id,
                                                                         std::optional<uint32_t> ssrc) {
  return impl_->add_track(std::move(id), std::move(stream_id), webrtc::GstSampleTrack::Kind::H264, ssrc);
}

Result<std::shared_ptr<SampleTrack>> RTCPeerConnection::add_opus_track(std::string id, std::string stream_id,
                                                                         std::optional<uint32_t> ssrc) {
  return impl_->add_track(std::move(id), std::move(stream_id), webrtc::GstSampleTrack::Kind::Opus, ssrc);
}

// Linear search over a copy of the track list; no match gives nullopt.
std::optional<uint32_t> RTCPeerConnection::ssrc_of(const std::string& track_id) const {
  for (auto& t : impl_->tracks_copy()) {
    if (t->id() == track_id) return t->ssrc();
  }
  return std::nullopt;
}

}  // namespace zvr
