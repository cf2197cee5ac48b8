// VideoHardwareEncoder on libavcodec: H.264 from a hardware encoder when the machine has one
// (VAAPI), otherwise libx264 tuned for latency; a hardware encoder that opens but then fails frame
// after frame is replaced by libx264 for the rest of the encoder's life. Output: Annex-B access
// units, SPS/PPS before every IDR, key frames only at the start and when asked, no B-frames.
// The converted picture is kept: a changed image is converted only where it changed, and the
// kept picture can be encoded again without new pixels.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "codec/annexb.h"
#include "codec/bgra_to_i420.h"
#include "codec/hardware_session.h"
#include "codec/log_throttle.h"
#include "codec/skip_frame.h"
#include "codec/video_encoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zvr::codec {

// Hardware frames that fail one after another before libx264 takes over.
inline constexpr int kHardwareFailureRun = 5;

// libx264 threads (sliced: one slice each) for a frame size: more threads only where a frame has
// enough rows to keep them busy, since every thread costs wake-ups on each frame.
int software_encoder_threads(int width, int height);

class AvVideoEncoder final : public VideoHardwareEncoder {
 public:
  struct Options {
    HardwareOpener hardware = open_vaapi_session;  // empty: software only
    int threads = 0;                               // libx264 threads; 0 chooses by frame size
    std::string preset = "ultrafast";              // libx264 preset (benchmarks compare others)
  };

  AvVideoEncoder() : AvVideoEncoder(Options{}) {}
  explicit AvVideoEncoder(Options options);
  ~AvVideoEncoder() override;
  AvVideoEncoder(const AvVideoEncoder&) = delete;
  AvVideoEncoder& operator=(const AvVideoEncoder&) = delete;

  Result<void> init(const EncoderConfig& config) override;
  Result<void> reconfigure(uint32_t bitrate_kbps, uint32_t fps, uint32_t width, uint32_t height) override;
  Result<void> force_intra_frame() override;
  Result<std::vector<uint8_t>> encode_rgba_frame(std::span<const uint8_t> pixels, uint32_t width,
                                                uint32_t height) override;
  Result<void> encode_frame_zero_copy(const EncodeTexture& texture, std::vector<uint8_t>& out) override;
  Result<void> encode_kept_frame(std::vector<uint8_t>& out) override;
  Result<void> encode_unchanged_frame(std::vector<uint8_t>& out) override;

  // Time stamp of the next frame in 1/30 s; grows by one per frame given out, never reset.
  uint64_t frame_counter() const { return frame_counter_; }
  const std::optional<EncoderConfig>& config() const { return config_; }
  // Size the current encoder was built at (0 × 0 before init).
  int width() const { return width_; }
  int height() const { return height_; }
  // "libx264" or the hardware encoder's name; empty before init.
  const std::string& backend() const { return backend_; }

 private:
  Result<void> build(uint32_t width, uint32_t height);
  // Brings the kept picture up to date with the image (only its changed parts when it can).
  bool convert(const BgraImage& image);
  // Encodes the kept picture into packet_data_; after a run of hardware failures, rebuilds on
  // libx264 and encodes there.
  Result<void> encode_kept(const char* failure_prefix);
  Result<void> send_kept(const char* failure_prefix);
  // Follows the encoder's parameter sets and numbering through packet_data_, renumbering its
  // slices past the repeats sent since its last IDR; false when a slice could not be.
  bool follow_encoded();

  Options options_;
  AVCodecContext* ctx_ = nullptr;              // libx264, when no hardware session runs
  std::unique_ptr<HardwareSession> hardware_;  // the hardware encoder, when one runs
  AVFrame* frame_ = nullptr;  // the kept picture at the encoder's size (NV12 for hardware)
  bool kept_ = false;         // frame_ holds the last image
  // frame_ holds pixels no frame given out carries yet (its encode failed): a repeat must be a
  // real encode, not a copy of the picture the decoder holds.
  bool unsent_ = false;
  bool hw_unavailable_ = false;  // a hardware encoder failed: software from then on
  int hw_failures_ = 0;          // hardware frames failed in a row
  AVPacket* packet_ = nullptr;   // reused output packet
  std::vector<uint8_t> packet_data_;
  BgraToI420 converter_;
  ParameterSets parameter_sets_;
  // Repeats written without the encoder: the current sets' format, the number of the last
  // reference frame sent, and how many repeats the encoder's later slices are renumbered past.
  std::optional<SkipFrameFormat> skip_format_;
  std::optional<uint32_t> last_frame_num_;
  uint32_t skipped_ = 0;
  std::vector<uint8_t> renumbered_;  // reused
  uint64_t frame_counter_ = 0;
  std::optional<EncoderConfig> config_;
  bool force_idr_ = false;
  int width_ = 0, height_ = 0;
  std::string backend_;
  LogThrottle before_log_, after_log_, rgba_log_;
};

}  // namespace zvr::codec
