// Test helpers for video: an H.264 decoder on libavcodec and colour checks on decoded frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zvr::test {

struct DecodedFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed I420
  bool key_frame = false;
};

struct Yuv {
  double y = 0, u = 0, v = 0;
};

// BT.601 limited range, as the encoder's BGRA → I420 conversion writes it.
Yuv rgb_to_yuv(uint8_t r, uint8_t g, uint8_t b);

// Mean Y, U and V over a rectangle of a decoded frame (luma coordinates).
Yuv mean_yuv(const DecodedFrame& f, int x, int y, int w, int h);

// True when every component is within `tolerance` of the expected colour.
bool near_colour(const Yuv& got, const Yuv& want, double tolerance = 12);

class H264Decoder {
 public:
  // strict: any deviation from the format the decoder notices is an error, not concealed.
  explicit H264Decoder(bool strict = false);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  // Decodes one Annex-B access unit; nullopt when it gave no picture (an error is in last_error()).
  std::optional<DecodedFrame> decode(std::span<const uint8_t> unit);
  const std::string& last_error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

// A detailed desktop as w × h BGRX pixels: blocks of colour with fine, text-like strokes, the kind
// of picture a bitrate cap lets out coarse at first.
std::vector<uint8_t> detailed_picture(uint32_t w, uint32_t h);

// Luma PSNR (dB) of a decoded frame against the BGRX picture of its size it came from.
double luma_psnr(const DecodedFrame& f, const std::vector<uint8_t>& bgra);

// NAL unit types of an access unit, in order.
std::vector<int> nal_types(std::span<const uint8_t> unit);

}  // namespace zvr::test
