// BGRA → I420 (or NV12) with scaling, into caller-owned planes. Buffers are kept between calls, so a
// steady stream of frames of one size allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/pixel_rect.h"

struct SwsContext;

namespace zvr::codec {

struct I420Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int stride_y;
  int stride_u;
  int stride_v;
  int width;
  int height;
};

class BgraToI420 {
 public:
  BgraToI420() = default;
  ~BgraToI420();
  BgraToI420(const BgraToI420&) = delete;
  BgraToI420& operator=(const BgraToI420&) = delete;

  // False when the sizes are unusable (zero or odd output).
  bool convert(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& dst);
  // The same into NV12 (interleaved chroma in dst.u, stride_u), what hardware encoders take.
  bool convert_nv12(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& dst);
  // Whether convert_part is available (it needs libyuv).
  static bool can_convert_parts();
  // Converts one rectangle of a source as large as `dst`, widened to even edges, into the same
  // place of `dst` (I420, or NV12 when `nv12`). False when the rectangle lies outside.
  static bool convert_part(const uint8_t* src, size_t src_stride, util::PixelRect rect, const I420Planes& dst,
                           bool nv12);
  // NV12 → I420 at the same size.
  static bool nv12_to_i420(const uint8_t* y, int stride_y, const uint8_t* uv, int stride_uv, const I420Planes& dst);

 private:
  // Source scaled to the output size when they differ; returns the pixels to convert.
  const uint8_t* scaled_source(const uint8_t* src, size_t src_stride, int src_w, int src_h, int dst_w, int dst_h,
                               int* stride);
  bool sws_convert(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& dst, int format);

  std::vector<uint8_t> scaled_;  // BGRA at the output size, used when scaling
  SwsContext* sws_ = nullptr;    // fallback without libyuv
};

}  // namespace zvr::codec
