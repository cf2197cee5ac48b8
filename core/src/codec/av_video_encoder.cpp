#include "codec/av_video_encoder.h"

#include <algorithm>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "codec/av_common.h"
#include "debug_log.h"
#include "os/encoder_device.h"

namespace zvr::codec {

namespace {

CoreError codec_error(std::string text) { return CoreError::hardware_codec(std::move(text)); }

void free_context(AVCodecContext*& ctx) {
  if (ctx) avcodec_free_context(&ctx);
  ctx = nullptr;
}

// Quality of the software encoder once a picture has settled; the bitrate the link allows caps
// each frame, so a detailed picture goes out coarse first and is refined by the frames after it.
constexpr const char* kScreenCrf = "23";
// Lowest quantiser: constant quality judges an unchanged frame by how little it differs from the
// one before, which is nothing, and would lower the quantiser frame after frame towards lossless,
// spending the whole budget on every repeat; here refinement stops and a still picture settles.
constexpr int kScreenQpMin = 21;

// Opens libx264 for low latency: ultrafast, zerolatency (no lookahead, sliced threads),
// constrained baseline (no B-frames, no CABAC), IDR only at the start and on request, with
// headers in band, VBV of about one frame.
AVCodecContext* open_x264(int width, int height, const EncoderConfig& cfg, int threads, const std::string& preset,
                          std::string* error) {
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
  apply_common(c, width, height, cfg, -1);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->thread_count = threads > 0 ? threads : software_encoder_threads(width, height);
  av_opt_set(c->priv_data, "preset", preset.c_str(), 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "profile", "baseline", 0);
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  // Constant quality under the VBV cap: a small change costs few bits instead of the whole
  // one-frame budget, a big one is still capped at the chosen bitrate.
  av_opt_set(c->priv_data, "crf", kScreenCrf, 0);
  // No periodic or scene-cut key frames: a key frame restarts the refinement of a detailed
  // picture, and the controller asks for one when it lost something.
  const std::string params = "keyint=infinite:scenecut=0:repeat-headers=1:qpmin=" + std::to_string(kScreenQpMin);
  av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    *error = "avcodec_open2: " + av_error_text(rc);
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

}  // namespace

int software_encoder_threads(int width, int height) {
  const long long pixels = static_cast<long long>(width) * height;
  const int wanted = pixels <= 1280LL * 800 ? 1 : pixels <= 1920LL * 1200 ? 2 : 3;
  return std::clamp(wanted, 1, os::usable_cpu_count());
}

AvVideoEncoder::AvVideoEncoder(Options options) : options_(std::move(options)), packet_(av_packet_alloc()) {
  // libavcodec's informational lines (x264's start-up and statistics) would flood stderr once per
  // rebuild; its warnings and errors still come through.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
  });
}

AvVideoEncoder::~AvVideoEncoder() {
  hardware_.reset();
  free_context(ctx_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

Result<void> AvVideoEncoder::build(uint32_t width, uint32_t height) {
  const CoreError failed = codec_error("建立 VTCompressionSession 失敗");
  if (!config_ || width == 0 || height == 0 || width > 16384 || height > 16384) return failed;
  // 4:2:0 needs even sizes.
  int w = std::max(2, static_cast<int>(width & ~1u));
  int h = std::max(2, static_cast<int>(height & ~1u));
  std::string why;
  std::unique_ptr<HardwareSession> hardware;
  AVCodecContext* ctx = nullptr;
  if (!hw_unavailable_ && options_.hardware) {
    hardware = options_.hardware(w, h, *config_, &why);
    if (!hardware) {
      hw_unavailable_ = true;
      if (!why.empty()) log_to_file("CODEC", "hardware encoder unavailable, using libx264: " + why);
    }
  }
  if (!hardware) ctx = open_x264(w, h, *config_, options_.threads, options_.preset, &why);
  if (!hardware && !ctx) {
    log_to_file("CODEC", "encoder build failed: " + why);
    return failed;
  }
  const int sw_format = hardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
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
      return failed;
    }
    av_frame_free(&frame_);
    frame_ = f;
    kept_ = false;
  }
  free_context(ctx_);
  hardware_ = std::move(hardware);
  ctx_ = ctx;
  width_ = w;
  height_ = h;
  hw_failures_ = 0;
  backend_ = hardware_ ? hardware_->name() : "libx264";
  // A new encoder starts with an IDR carrying its own parameter sets.
  parameter_sets_ = {};
  skip_format_.reset();
  last_frame_num_.reset();
  skipped_ = 0;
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

bool AvVideoEncoder::convert(const BgraImage& image) {
  if (av_frame_make_writable(frame_) < 0) return false;
  I420Planes planes{frame_->data[0],     frame_->data[1],     frame_->data[2], frame_->linesize[0],
                    frame_->linesize[1], frame_->linesize[2], frame_->width,   frame_->height};
  const bool nv12 = frame_->format == AV_PIX_FMT_NV12;
  const int src_w = static_cast<int>(image.width), src_h = static_cast<int>(image.height);
  // Only the changed parts, where the kept picture holds the rest and no scaling mixes them.
  if (kept_ && !image.changed.empty() && src_w == frame_->width && src_h == frame_->height &&
      converter_.can_convert_parts()) {
    bool ok = true;
    for (const util::PixelRect& r : image.changed) ok = ok && converter_.convert_part(image.data, image.stride, r, planes, nv12);
    if (ok) return true;
  }
  kept_ = false;
  bool ok = nv12 ? converter_.convert_nv12(image.data, image.stride, src_w, src_h, planes)
                 : converter_.convert(image.data, image.stride, src_w, src_h, planes);
  kept_ = ok;
  return ok;
}

Result<void> AvVideoEncoder::send_kept(const char* failure_prefix) {
  auto fail = [&](const std::string& step) { return codec_error(failure_prefix + step); };
  frame_->pts = static_cast<int64_t>(frame_counter_);
  frame_->pict_type = force_idr_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  packet_data_.clear();
  if (hardware_) {
    auto r = hardware_->encode(*frame_, packet_data_);
    if (!r.ok()) return fail(r.error().message());
    return {};
  }
  int rc = avcodec_send_frame(ctx_, frame_);
  if (rc < 0) return fail("avcodec_send_frame: " + av_error_text(rc));
  for (;;) {
    rc = avcodec_receive_packet(ctx_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return fail("avcodec_receive_packet: " + av_error_text(rc));
    packet_data_.insert(packet_data_.end(), packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
  }
  return {};
}

Result<void> AvVideoEncoder::encode_kept(const char* failure_prefix) {
  auto r = send_kept(failure_prefix);
  if (!r.ok() && hardware_ && ++hw_failures_ >= kHardwareFailureRun) {
    // Opened but failing on every frame: libx264 for the rest of this encoder's life, starting
    // with a key frame (a new encoder's first frame), and the picture kept across the switch.
    log_to_file("CODEC", "hardware encoder " + hardware_->name() + " failed " + std::to_string(hw_failures_) +
                             " frames in a row, using libx264 from now on: " + r.error().message());
    hw_unavailable_ = true;
    AVFrame* nv12 = av_frame_clone(frame_);
    const bool had_picture = kept_;
    auto rebuilt = build(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
    if (!rebuilt.ok()) {
      av_frame_free(&nv12);
      return rebuilt.error();
    }
    if (nv12 && had_picture) {
      I420Planes planes{frame_->data[0],     frame_->data[1],     frame_->data[2], frame_->linesize[0],
                        frame_->linesize[1], frame_->linesize[2], frame_->width,   frame_->height};
      kept_ = av_frame_make_writable(frame_) >= 0 &&
              BgraToI420::nv12_to_i420(nv12->data[0], nv12->linesize[0], nv12->data[1], nv12->linesize[1], planes);
    }
    av_frame_free(&nv12);
    if (!kept_) return r;
    r = send_kept(failure_prefix);
  }
  unsent_ = !r.ok();
  if (r.ok()) {
    hw_failures_ = 0;
    force_idr_ = false;
    ++frame_counter_;
    if (!follow_encoded()) {
      // Sent as it is, it would not follow the repeats; a key frame starts the numbering over.
      force_idr_ = true;
      return codec_error(std::string(failure_prefix) + "a slice could not be renumbered");
    }
  }
  return r;
}

bool AvVideoEncoder::follow_encoded() {
  bool idr = false;
  std::span<const uint8_t> sps, pps, slice;
  for_each_nal(packet_data_, [&](std::span<const uint8_t> nal) {
    const uint8_t type = nal_type(nal);
    idr = idr || type == kNalIdr;
    if (type == kNalSps) sps = nal;
    else if (type == kNalPps) pps = nal;
    else if (slice.empty() && (type == 1 || type == kNalIdr)) slice = nal;
  });
  // The encoder sends its parameter sets with each key frame, which also starts its numbering.
  if (!sps.empty() && !pps.empty()) skip_format_ = skip_frame_format(sps, pps);
  if (idr) skipped_ = 0;
  if (!skip_format_) {
    if (skipped_ > 0) return false;  // new sets without a key frame: the repeats cannot be followed
    last_frame_num_.reset();
    return true;
  }
  // A unit without a slice (an encoder holding a frame back) changes nothing the decoder holds.
  if (slice.empty()) return true;
  const uint32_t log2 = skip_format_->log2_max_frame_num;
  auto number = read_slice_number(slice, log2);
  if (!number || number->pps_id != skip_format_->pps_id) {
    last_frame_num_.reset();
    return skipped_ == 0;
  }
  // A repeat takes the number after the last reference frame sent.
  if (number->reference) last_frame_num_ = (number->frame_num + skipped_) & ((1u << log2) - 1);
  if (skipped_ == 0) return true;
  renumbered_.clear();
  bool ok = true;
  for_each_nal(packet_data_, [&](std::span<const uint8_t> nal) {
    renumbered_.insert(renumbered_.end(), {0, 0, 0, 1});
    const uint8_t type = nal_type(nal);
    if (type == 1 || type == kNalIdr) ok = ok && append_renumbered_slice(nal, log2, skipped_, renumbered_);
    else renumbered_.insert(renumbered_.end(), nal.begin(), nal.end());
  });
  if (ok) packet_data_.swap(renumbered_);
  return ok;
}

Result<void> AvVideoEncoder::encode_frame_zero_copy(const EncodeTexture& texture, std::vector<uint8_t>& out) {
  out.clear();
  if (texture.kind != EncodeTexture::Kind::BgraImage) return codec_error("不支援的編碼紋理類型");
  if (!ctx_ && !hardware_) return codec_error("VTCompressionSession 不存在");
  const BgraImage& img = texture.image;
  if (!img.data || img.width == 0 || img.height == 0 || img.stride < size_t{img.width} * 4) {
    return codec_error("無效的 IOSurface 指標");
  }
  bool log_this = before_log_.allow();
  if (log_this) log_to_file("CODEC", "Before avcodec_send_frame (Zero-Copy)");
  Result<void> r = convert(img) ? encode_kept("零拷貝編碼失敗: ")
                                : Result<void>(codec_error("零拷貝編碼失敗: colour conversion of " +
                                                           std::to_string(img.width) + "x" + std::to_string(img.height)));
  if (r.ok()) write_access_unit(packet_data_, parameter_sets_, out);
  if (log_this || (!r.ok() && after_log_.allow())) {
    log_to_file("CODEC", std::string("After avcodec_send_frame (Zero-Copy) result=") +
                             (r.ok() ? "true" : "false"));
  }
  return r;
}

Result<void> AvVideoEncoder::encode_kept_frame(std::vector<uint8_t>& out) {
  out.clear();
  if (!ctx_ && !hardware_) return codec_error("VTCompressionSession 不存在");
  if (!kept_) return codec_error("no picture to encode again");
  auto r = encode_kept("編碼失敗: ");
  if (r.ok()) write_access_unit(packet_data_, parameter_sets_, out);
  return r;
}

Result<void> AvVideoEncoder::encode_unchanged_frame(std::vector<uint8_t>& out) {
  if (kept_ && !unsent_ && !force_idr_ && skip_format_ && last_frame_num_) {
    const uint32_t number = (*last_frame_num_ + 1) & ((1u << skip_format_->log2_max_frame_num) - 1);
    write_skip_frame(*skip_format_, number, out);
    last_frame_num_ = number;
    ++skipped_;
    ++frame_counter_;
    return {};
  }
  return encode_kept_frame(out);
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
  if (!ctx_ && !hardware_) return codec_error("VTCompressionSession 不存在");
  if (!frame_) return codec_error("IOSurface 緩衝區不存在");
  if (width == 0 || height == 0 || pixels.size() / 4 / width < height) {
    return codec_error("編碼失敗: input of " + std::to_string(pixels.size()) + " bytes is not " +
                       std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  if (log_this) log_to_file("CODEC", "Before avcodec_send_frame frame_count=" + std::to_string(frame_counter_));
  Result<void> r = convert(BgraImage{pixels.data(), size_t{width} * 4, width, height, {}})
                       ? encode_kept("編碼失敗: ")
                       : Result<void>(codec_error("編碼失敗: colour conversion of " + std::to_string(width) + "x" +
                                                  std::to_string(height)));
  if (log_this) {
    log_to_file("CODEC", std::string("After avcodec_send_frame result=") + (r.ok() ? "true" : "false"));
  }
  if (!r.ok()) return r.error();
  return packet_data_;
}

std::unique_ptr<VideoHardwareEncoder> make_video_encoder() { return std::make_unique<AvVideoEncoder>(); }

}  // namespace zvr::codec
