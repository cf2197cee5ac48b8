// VideoHardwareEncoder on libavcodec: H.264 from a hardware encoder when the machine has one
// (VAAPI), otherwise libx264 tuned for latency. Output: Annex-B access units, SPS/PPS before
// every IDR, an IDR at least every 30 frames, no B-frames.
#pragma once

#include <optional>
#include <string>

#include "codec/annexb.h"
#include "codec/bgra_to_i420.h"
#include "codec/log_throttle.h"
#include "codec/video_encoder.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zvr::codec {

inline constexpr int kKeyFrameInterval = 30;

class AvVideoEncoder final : public VideoHardwareEncoder {
 public:
  AvVideoEncoder();
  ~AvVideoEncoder() override;
  AvVideoEncoder(const AvVideoEncoder&) = delete;
  AvVideoEncoder& operator=(const AvVideoEncoder&) = delete;

  Result<void> init(const EncoderConfig& config) override;
  Result<void> reconfigure(uint32_t bitrate_kbps, uint32_t fps, uint32_t width, uint32_t height) override;
  Result<void> force_intra_frame() override;
  Result<std::vector<uint8_t>> encode_rgba_frame(std::span<const uint8_t> pixels, uint32_t width,
                                                uint32_t height) override;
  Result<void> encode_frame_zero_copy(const EncodeTexture& texture, std::vector<uint8_t>& out) override;

  // Time stamp of the next frame in 1/30 s; grows by one per successful encode, never reset.
  uint64_t frame_counter() const { return frame_counter_; }
  const std::optional<EncoderConfig>& config() const { return config_; }
  // Size the current encoder was built at (0 × 0 before init).
  int width() const;
  int height() const;
  // "libx264" or "h264_vaapi"; empty before init.
  const std::string& backend() const { return backend_; }

 private:
  Result<void> build(uint32_t width, uint32_t height);
  // Converts the image into the encoder's frame and encodes it into packet_data_.
  Result<void> encode_image(const BgraImage& image, const char* failure_prefix);

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;      // reused input frame at the encoder's size (NV12 for hardware)
  AVBufferRef* hw_frames_ = nullptr;  // hardware path: the encoder's surface pool
  AVFrame* hw_frame_ = nullptr;       // hardware path: the surface the frame is uploaded to
  bool hw_unavailable_ = false;       // a hardware encoder failed once: software from then on
  AVPacket* packet_ = nullptr;    // reused output packet
  std::vector<uint8_t> packet_data_;
  BgraToI420 converter_;
  ParameterSets parameter_sets_;
  uint64_t frame_counter_ = 0;
  std::optional<EncoderConfig> config_;
  bool force_idr_ = false;
  std::string backend_;
  LogThrottle before_log_, after_log_, rgba_log_;
};

}  // namespace zvr::codec
