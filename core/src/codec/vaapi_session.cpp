// The VAAPI H.264 encoder as a HardwareSession: NV12 frames uploaded into a pool of surfaces.
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "codec/av_common.h"
#include "codec/hardware_session.h"
#include "os/encoder_device.h"

namespace zvr::codec {

namespace {

// Drivers bound the key-frame period; a long one stands in for "only when asked".
constexpr int kHardwareKeyFrameInterval = 30 * 60 * 10;

// Wraps one open h264_vaapi codec context and its hardware frames pool. Each encode call uploads
// one software frame into a fresh pool surface, hands it to the encoder and drains whatever
// packets are ready. Copying is deleted because the destructor frees raw libav pointers the object
// owns.
class VaapiSession final : public HardwareSession {
 public:
  // Takes ownership of `ctx` and of one reference to `frames`. A failed frame or packet allocation
  // is not reported here; encode reports it as "out of memory" on every call.
  VaapiSession(AVCodecContext* ctx, AVBufferRef* frames) : ctx_(ctx), frames_(frames), surface_(av_frame_alloc()) {}
  // Frees in the reverse order of use. The codec context drops its own hw_frames_ctx reference,
  // and `frames_` drops the session's reference.
  ~VaapiSession() override {
    av_frame_free(&surface_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
    av_buffer_unref(&frames_);
  }
  VaapiSession(const VaapiSession&) = delete;
  VaapiSession& operator=(const VaapiSession&) = delete;

  const std::string& name() const override { return name_; }

  // Appends to `packet` without clearing it, so a caller that reuses the vector must empty it
  // first. While the encoder is still holding frames, success can leave `packet` unchanged.
  Result<void> encode(const AVFrame& frame, std::vector<uint8_t>& packet) override {
    auto fail = [](const std::string& step, int rc) { return CoreError::hardware_codec(step + ": " + av_error_text(rc)); };
    if (!surface_ || !packet_) return CoreError::hardware_codec("out of memory");
    // Drops any surface left over from an earlier call that failed before its own unref.
    av_frame_unref(surface_);
    int rc = av_hwframe_get_buffer(frames_, surface_, 0);
    if (rc < 0) return fail("av_hwframe_get_buffer", rc);
    rc = av_hwframe_transfer_data(surface_, &frame, 0);
    if (rc < 0) return fail("av_hwframe_transfer_data", rc);
    surface_->pts = frame.pts;
    surface_->pict_type = frame.pict_type;
    rc = avcodec_send_frame(ctx_, surface_);
    // The encoder keeps its own reference to the sent frame, so the surface can be released right
    // away and goes back to the pool.
    av_frame_unref(surface_);
    if (rc < 0) return fail("avcodec_send_frame", rc);
    // Drains every packet now available. With async_depth 1 that is usually the packet for this
    // frame.
    for (;;) {
      rc = avcodec_receive_packet(ctx_, packet_);
      // EAGAIN means the encoder wants more input and EOF means it was flushed; both end the call
      // successfully.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return fail("avcodec_receive_packet", rc);
      packet.insert(packet.end(), packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_);
    }
  }

 private:
  AVCodecContext* ctx_;
  AVBufferRef* frames_;
  AVFrame* surface_;
  AVPacket* packet_ = av_packet_alloc();
  std::string name_ = "h264_vaapi";
};

}  // namespace

// Returns nullptr when any step fails. When no hardware encoder device exists, it returns nullptr
// without writing `*error`, so a caller can treat that case as "no hardware" and not as a failure.
std::unique_ptr<HardwareSession> open_vaapi_session(int width, int height, const EncoderConfig& cfg,
                                                    std::string* error) {
  const std::optional<std::string> device_path = os::hardware_encoder_device();
  if (!device_path) return nullptr;
  const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
  if (!codec) {
    *error = "h264_vaapi unavailable";
    return nullptr;
  }
  AVBufferRef* device = nullptr;
  int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, device_path->c_str(), nullptr, 0);
  if (rc < 0) {
    *error = "av_hwdevice_ctx_create: " + av_error_text(rc);
    return nullptr;
  }
  // The frames pool is built on the device context; only its own reference keeps the device alive
  // afterwards.
  AVBufferRef* frames = av_hwframe_ctx_alloc(device);
  av_buffer_unref(&device);  // the frames context keeps its own reference
  if (!frames) {
    *error = "av_hwframe_ctx_alloc failed";
    return nullptr;
  }
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = width;
  fc->height = height;
  // Preallocates eight NV12 surfaces; encode takes one per frame from this pool.
  fc->initial_pool_size = 8;
  rc = av_hwframe_ctx_init(frames);
  // A null `c` covers both a failed pool init and a failed context allocation; the same cleanup
  // follows either.
  AVCodecContext* c = rc < 0 ? nullptr : avcodec_alloc_context3(codec);
  if (!c) {
    *error = "av_hwframe_ctx_init: " + av_error_text(rc);
    av_buffer_unref(&frames);
    return nullptr;
  }
  apply_common(c, width, height, cfg, kHardwareKeyFrameInterval);
  c->pix_fmt = AV_PIX_FMT_VAAPI;
  // The codec gets its own reference, separate from the one the session keeps in `frames_`.
  c->hw_frames_ctx = av_buffer_ref(frames);
  // Constrained Baseline rules out B frames and CABAC, so the output stays within what the
  // skipped-frame writer can renumber.
  c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  av_opt_set_int(c->priv_data, "async_depth", 1, 0);  // one frame in flight: no added latency
  rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    *error = "avcodec_open2(h264_vaapi): " + av_error_text(rc);
    avcodec_free_context(&c);
    av_buffer_unref(&frames);
    return nullptr;
  }
  // On success `c` and `frames` pass to the session, which frees them.
  return std::make_unique<VaapiSession>(c, frames);
}

}  // namespace zvr::codec
