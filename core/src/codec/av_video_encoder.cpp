#include "codec/av_video_encoder.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "debug_log.h"
#include "os/encoder_device.h"

namespace zvr::codec {

namespace {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return std::string(buf) + " (" + std::to_string(code) + ")";
}

CoreError codec_error(std::string text) { return CoreError::hardware_codec(std::move(text)); }

void free_context(AVCodecContext*& ctx) {
  if (ctx) avcodec_free_context(&ctx);
  ctx = nullptr;
}

// Encoder threads: the cores this process may use, bounded so that slice threads stay useful.
int encoder_threads() { return std::clamp(os::usable_cpu_count(), 1, 8); }

// Settings both backends share: time base 1/30 s whatever the frame rate, IDR every 30 frames,
// no B-frames, VBV of about one frame, BT.601 limited range as the conversion writes it.
void apply_common(AVCodecContext* c, int width, int height, const EncoderConfig& cfg) {
  int fps = static_cast<int>(std::clamp<uint32_t>(cfg.fps, 1, 240));
  int64_t bits = std::min<int64_t>(static_cast<int64_t>(cfg.bitrate) * 1000, INT_MAX);
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, 30};
  c->framerate = AVRational{fps, 1};
  c->gop_size = kKeyFrameInterval;
  c->keyint_min = kKeyFrameInterval;
  c->max_b_frames = 0;
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  if (bits > 0) {
    c->bit_rate = bits;
    c->rc_max_rate = bits;
    c->rc_buffer_size = static_cast<int>(std::max<int64_t>(bits / fps, 1));
  }
}

// Opens the VAAPI H.264 encoder with a pool of NV12 surfaces. Null without a render node (and
// then *error stays empty) or when the driver refuses.
AVCodecContext* open_vaapi(int width, int height, const EncoderConfig& cfg, AVBufferRef** frames_out,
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
  fc->initial_pool_size = 8;
  rc = av_hwframe_ctx_init(frames);
  AVCodecContext* c = rc < 0 ? nullptr : avcodec_alloc_context3(codec);
  if (!c) {
    *error = "av_hwframe_ctx_init: " + av_error_text(rc);
    av_buffer_unref(&frames);
    return nullptr;
  }
  apply_common(c, width, height, cfg);
  c->pix_fmt = AV_PIX_FMT_VAAPI;
  c->hw_frames_ctx = av_buffer_ref(frames);
  c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  av_opt_set_int(c->priv_data, "async_depth", 1, 0);  // one frame in flight: no added latency
  rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    *error = "avcodec_open2(h264_vaapi): " + av_error_text(rc);
    avcodec_free_context(&c);
    av_buffer_unref(&frames);
    return nullptr;
  }
  *frames_out = frames;
  return c;
}

// Quality ceiling of the software encoder; the bitrate the link allows is the cap.
constexpr const char* kScreenCrf = "23";

// Opens libx264 for low latency: ultrafast, zerolatency (no lookahead, sliced threads),
// constrained baseline (no B-frames, no CABAC), IDR every 30 frames and on request with headers
// in band, VBV of about one frame.
AVCodecContext* open_x264(int width, int height, const EncoderConfig& cfg, std::string* error) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    *error = "libx264 unavailable";
    return nullptr;
  }
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) {
    *error = "out of memory";
    return nullptr;
  }
  apply_common(c, width, height, cfg);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->thread_count = encoder_threads();
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "profile", "baseline", 0);
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  // Constant quality under the VBV cap: a small change costs few bits instead of the whole
  // one-frame budget, a big one is still capped at the chosen bitrate.
  av_opt_set(c->priv_data, "crf", kScreenCrf, 0);
  // IDRs exactly on the interval: no scene-cut key frames in between.
  av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    *error = "avcodec_open2: " + av_error_text(rc);
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

}  // namespace

AvVideoEncoder::AvVideoEncoder() : packet_(av_packet_alloc()) {
  // libavcodec's informational lines (x264's start-up and statistics) would flood stderr once per
  // rebuild; its warnings and errors still come through.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
  });
}

AvVideoEncoder::~AvVideoEncoder() {
  free_context(ctx_);
  av_frame_free(&frame_);
  av_frame_free(&hw_frame_);
  av_buffer_unref(&hw_frames_);
  av_packet_free(&packet_);
}

int AvVideoEncoder::width() const { return ctx_ ? ctx_->width : 0; }
int AvVideoEncoder::height() const { return ctx_ ? ctx_->height : 0; }

Result<void> AvVideoEncoder::build(uint32_t width, uint32_t height) {
  const CoreError failed = codec_error("建立 VTCompressionSession 失敗");
  if (!config_ || width == 0 || height == 0 || width > 16384 || height > 16384) return failed;
  // 4:2:0 needs even sizes.
  int w = std::max(2, static_cast<int>(width & ~1u));
  int h = std::max(2, static_cast<int>(height & ~1u));
  std::string why;
  AVBufferRef* hw_frames = nullptr;
  AVCodecContext* ctx = nullptr;
  if (!hw_unavailable_) {
    ctx = open_vaapi(w, h, *config_, &hw_frames, &why);
    if (!ctx) {
      hw_unavailable_ = true;
      if (!why.empty()) log_to_file("CODEC", "hardware encoder unavailable, using libx264: " + why);
    }
  }
  if (!ctx) ctx = open_x264(w, h, *config_, &why);
  if (!ctx) {
    log_to_file("CODEC", "encoder build failed: " + why);
    return failed;
  }
  const int sw_format = hw_frames ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  if (!frame_ || frame_->width != w || frame_->height != h || frame_->format != sw_format) {
    AVFrame* f = av_frame_alloc();
    if (f) {
      f->format = sw_format;
      f->width = w;
      f->height = h;
    }
    if (!f || av_frame_get_buffer(f, 0) < 0) {
      av_frame_free(&f);
      avcodec_free_context(&ctx);
      av_buffer_unref(&hw_frames);
      return failed;
    }
    av_frame_free(&frame_);
    frame_ = f;
  }
  if (hw_frames && !hw_frame_) hw_frame_ = av_frame_alloc();
  free_context(ctx_);
  av_buffer_unref(&hw_frames_);
  ctx_ = ctx;
  hw_frames_ = hw_frames;
  backend_ = hw_frames_ ? "h264_vaapi" : "libx264";
  // A new encoder starts with an IDR carrying its own parameter sets.
  parameter_sets_ = {};
  force_idr_ = false;
  return {};
}

Result<void> AvVideoEncoder::init(const EncoderConfig& config) {
  config_ = config;
  return build(config.width, config.height);
}

Result<void> AvVideoEncoder::reconfigure(uint32_t bitrate_kbps, uint32_t fps, uint32_t width, uint32_t height) {
  if (!config_) return codec_error("編碼器未初始化");
  config_->bitrate = bitrate_kbps;
  config_->fps = fps;
  config_->width = width;
  config_->height = height;
  return build(width, height);
}

Result<void> AvVideoEncoder::force_intra_frame() {
  force_idr_ = true;
  return {};
}

Result<void> AvVideoEncoder::encode_image(const BgraImage& image, const char* failure_prefix) {
  auto fail = [&](const std::string& step) { return codec_error(failure_prefix + step); };
  int rc = av_frame_make_writable(frame_);
  if (rc < 0) return fail("av_frame_make_writable: " + av_error_text(rc));
  I420Planes planes{frame_->data[0],     frame_->data[1],     frame_->data[2], frame_->linesize[0],
                    frame_->linesize[1], frame_->linesize[2], frame_->width,   frame_->height};
  const int src_w = static_cast<int>(image.width), src_h = static_cast<int>(image.height);
  bool converted = hw_frames_ ? converter_.convert_nv12(image.data, image.stride, src_w, src_h, planes)
                              : converter_.convert(image.data, image.stride, src_w, src_h, planes);
  if (!converted) {
    return fail("colour conversion of " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  AVFrame* input = frame_;
  if (hw_frames_) {
    av_frame_unref(hw_frame_);
    rc = av_hwframe_get_buffer(hw_frames_, hw_frame_, 0);
    if (rc < 0) return fail("av_hwframe_get_buffer: " + av_error_text(rc));
    rc = av_hwframe_transfer_data(hw_frame_, frame_, 0);
    if (rc < 0) return fail("av_hwframe_transfer_data: " + av_error_text(rc));
    input = hw_frame_;
  }
  input->pts = static_cast<int64_t>(frame_counter_);
  input->pict_type = force_idr_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  rc = avcodec_send_frame(ctx_, input);
  if (hw_frames_) av_frame_unref(hw_frame_);
  if (rc < 0) return fail("avcodec_send_frame: " + av_error_text(rc));
  force_idr_ = false;
  packet_data_.clear();
  for (;;) {
    rc = avcodec_receive_packet(ctx_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return fail("avcodec_receive_packet: " + av_error_text(rc));
    packet_data_.insert(packet_data_.end(), packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
  }
  ++frame_counter_;
  return {};
}

Result<void> AvVideoEncoder::encode_frame_zero_copy(const EncodeTexture& texture, std::vector<uint8_t>& out) {
  out.clear();
  if (texture.kind != EncodeTexture::Kind::BgraImage) return codec_error("不支援的編碼紋理類型");
  if (!ctx_) return codec_error("VTCompressionSession 不存在");
  const BgraImage& img = texture.image;
  if (!img.data || img.width == 0 || img.height == 0 || img.stride < size_t{img.width} * 4) {
    return codec_error("無效的 IOSurface 指標");
  }
  bool log_this = before_log_.allow();
  if (log_this) log_to_file("CODEC", "Before avcodec_send_frame (Zero-Copy)");
  auto r = encode_image(img, "零拷貝編碼失敗: ");
  if (r.ok()) write_access_unit(packet_data_, parameter_sets_, out);
  if (log_this || (!r.ok() && after_log_.allow())) {
    log_to_file("CODEC", std::string("After avcodec_send_frame (Zero-Copy) result=") +
                             (r.ok() ? "true" : "false"));
  }
  return r;
}

Result<std::vector<uint8_t>> AvVideoEncoder::encode_rgba_frame(std::span<const uint8_t> pixels, uint32_t width,
                                                                uint32_t height) {
  uint32_t ew = config_ ? config_->width : 0, eh = config_ ? config_->height : 0;
  bool log_this = rgba_log_.allow();
  if (log_this) {
    log_to_file("CODEC", "encode_rgba_frame start input_w=" + std::to_string(width) + " input_h=" +
                             std::to_string(height) + " encode_w=" + std::to_string(ew) +
                             " encode_h=" + std::to_string(eh));
  }
  if (!ctx_) return codec_error("VTCompressionSession 不存在");
  if (!frame_) return codec_error("IOSurface 緩衝區不存在");
  if (width == 0 || height == 0 || pixels.size() / 4 / width < height) {
    return codec_error("編碼失敗: input of " + std::to_string(pixels.size()) + " bytes is not " +
                       std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  if (log_this) log_to_file("CODEC", "Before avcodec_send_frame frame_count=" + std::to_string(frame_counter_));
  auto r = encode_image(BgraImage{pixels.data(), size_t{width} * 4, width, height}, "編碼失敗: ");
  if (log_this) {
    log_to_file("CODEC", std::string("After avcodec_send_frame result=") + (r.ok() ? "true" : "false"));
  }
  if (!r.ok()) return r.error();
  return packet_data_;
}

std::unique_ptr<VideoHardwareEncoder> make_video_encoder() { return std::make_unique<AvVideoEncoder>(); }

}  // namespace zvr::codec
