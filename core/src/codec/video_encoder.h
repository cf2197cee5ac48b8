// The video encoder interface the streamer drives, and its settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core_error.h"
#include "util/pixel_rect.h"

namespace zvr::codec {

enum class VideoCodec : uint8_t { H264 = 0, Hevc = 1 };

struct EncoderConfig {
  uint32_t width = 0;    // pixels
  uint32_t height = 0;   // pixels
  uint32_t bitrate = 0;  // kbit/s
  uint32_t fps = 0;
  VideoCodec codec = VideoCodec::H264;
  bool operator==(const EncoderConfig&) const = default;
};

// A captured frame handed to the encoder without copying: 32-bit pixels in B, G, R, X byte order
// (what X11 and libyuv's "ARGB" use), borrowed for the duration of the call. `changed` names the
// parts that differ from the previous image handed to the same encoder (empty: any part may).
struct BgraImage {
  const uint8_t* data = nullptr;
  size_t stride = 0;  // bytes per row
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const util::PixelRect> changed;
};

struct EncodeTexture {
  enum class Kind { BgraImage, Unsupported };
  Kind kind = Kind::BgraImage;
  BgraImage image;
};

// One encoder per video track. Not thread-safe: the owner serialises calls (see LockedEncoder).
// Every error is a HardwareCodecError.
class VideoHardwareEncoder {
 public:
  virtual ~VideoHardwareEncoder() = default;

  // Stores the configuration and builds the encoder at its size.
  virtual Result<void> init(const EncoderConfig& config) = 0;
  // Stores the new values (the codec stays) and rebuilds; a failed rebuild keeps the previous
  // encoder working while the stored values already hold the new ones.
  virtual Result<void> reconfigure(uint32_t bitrate_kbps, uint32_t fps, uint32_t width, uint32_t height) = 0;
  // The next encoded frame is an IDR (with SPS and PPS in front).
  virtual Result<void> force_intra_frame() = 0;
  // Encodes `width` × `height` BGRA pixels scaled to the configured size; gives the encoder's
  // output as it stands.
  virtual Result<std::vector<uint8_t>> encode_rgba_frame(std::span<const uint8_t> pixels, uint32_t width,
                                                        uint32_t height) = 0;
  // Encodes one captured frame into one Annex-B access unit written to `out` (cleared first; its
  // capacity is reused). An IDR unit starts with 00 00 00 01 SPS 00 00 00 01 PPS. A frame the
  // encoder holds back gives an empty `out` and still counts.
  virtual Result<void> encode_frame_zero_copy(const EncodeTexture& texture, std::vector<uint8_t>& out) = 0;
  // Encodes the last picture again, without new pixels: a repeat on a still screen, a refinement
  // of a picture the bitrate let out coarse, or a requested key frame. An error when the encoder
  // keeps no picture (none yet, or a rebuild at another size dropped it).
  virtual Result<void> encode_kept_frame(std::vector<uint8_t>& out) = 0;
  // A frame that shows the last sent picture unchanged, for a still screen: written without
  // encoding where the stream's format allows, otherwise the kept picture encoded again. An error
  // as for encode_kept_frame.
  virtual Result<void> encode_unchanged_frame(std::vector<uint8_t>& out) = 0;
};

// libavcodec encoder: a hardware H.264 encoder where the machine has one, otherwise libx264.
std::unique_ptr<VideoHardwareEncoder> make_video_encoder();

}  // namespace zvr::codec
