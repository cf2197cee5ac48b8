/*
 * Converts BGRA pixels into caller-owned I420 or NV12 planes, scaling them to the planes' size.
 * With libyuv, a source of another size is first scaled in BGRA into the reused scaled_ buffer and
 * then converted. Without libyuv, one cached swscale context scales and converts in a single pass.
 * convert_part works only with libyuv, so callers check can_convert_parts first.
 */
#include "codec/bgra_to_i420.h"

#include <algorithm>
#include <cstring>

#ifdef ZVR_HAVE_LIBYUV
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#endif
extern "C" {
#include <libswscale/swscale.h>
}

namespace zvr::codec {

// sws_ is created only by sws_convert, the path used without libyuv.
BgraToI420::~BgraToI420() {
  if (sws_) sws_freeContext(sws_);
}

const uint8_t* BgraToI420::scaled_source(const uint8_t* src, size_t src_stride, int src_w, int src_h, int dst_w,
                                         int dst_h, int* stride) {
  *stride = static_cast<int>(src_stride);
  // When the sizes are equal, the caller's pixels and stride are returned as they are, with no
  // copy.
  if (src_w == dst_w && src_h == dst_h) return src;
#ifdef ZVR_HAVE_LIBYUV
  // Scale in BGRA first: when shrinking, the colour conversion then touches fewer pixels.
  size_t need = static_cast<size_t>(dst_w) * 4 * static_cast<size_t>(dst_h);
  // The buffer only grows, so a later, smaller frame reuses it and a steady size allocates nothing
  // after the first frame.
  if (scaled_.size() < need) scaled_.resize(need);
  libyuv::ARGBScale(src, *stride, src_w, src_h, scaled_.data(), dst_w * 4, dst_w, dst_h, libyuv::kFilterBilinear);
  *stride = dst_w * 4;
  return scaled_.data();
#else
  (void)dst_w;
  (void)dst_h;
  return src;
#endif
}

bool BgraToI420::convert(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& d) {
  if (!src || src_w <= 0 || src_h <= 0 || d.width <= 0 || d.height <= 0) return false;
#ifdef ZVR_HAVE_LIBYUV
  int stride = 0;
  const uint8_t* from = scaled_source(src, src_stride, src_w, src_h, d.width, d.height, &stride);
  // libyuv returns 0 on success, so any other value becomes false.
  return libyuv::ARGBToI420(from, stride, d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, d.width, d.height) == 0;
#else
  // swscale scales and converts together here, so src_w × src_h may differ from d's size.
  return sws_convert(src, src_stride, src_w, src_h, d, AV_PIX_FMT_YUV420P);
#endif
}

bool BgraToI420::convert_nv12(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& d) {
  if (!src || src_w <= 0 || src_h <= 0 || d.width <= 0 || d.height <= 0) return false;
#ifdef ZVR_HAVE_LIBYUV
  int stride = 0;
  const uint8_t* from = scaled_source(src, src_stride, src_w, src_h, d.width, d.height, &stride);
  return libyuv::ARGBToNV12(from, stride, d.y, d.stride_y, d.u, d.stride_u, d.width, d.height) == 0;
#else
  return sws_convert(src, src_stride, src_w, src_h, d, AV_PIX_FMT_NV12);
#endif
}

bool BgraToI420::can_convert_parts() {
#ifdef ZVR_HAVE_LIBYUV
  return true;
#else
  return false;
#endif
}

bool BgraToI420::convert_part(const uint8_t* src, size_t src_stride, util::PixelRect rect, const I420Planes& d,
                              bool nv12) {
  // 4:2:0 shares one chroma sample between 2 × 2 pixels: work on whole pairs.
  const int l = std::max(rect.x, 0) & ~1, t = std::max(rect.y, 0) & ~1;
  // Left and top round down to even and right and bottom round up, clipped to the planes: x 3 and
  // y 5 give l 2 and t 4, and a right edge of 7 becomes 8.
  const int r = std::min((rect.right() + 1) & ~1, d.width), b = std::min((rect.bottom() + 1) & ~1, d.height);
  // A rectangle lying wholly outside the planes leaves r <= l or b <= t and returns false.
  if (!src || r <= l || b <= t) return false;
#ifdef ZVR_HAVE_LIBYUV
  // The source is as large as d, so the same l, t offset addresses both and no scaling happens.
  const uint8_t* from = src + size_t(t) * src_stride + size_t(l) * 4;
  uint8_t* y = d.y + size_t(t) * d.stride_y + l;
  if (nv12) {
    // NV12 interleaves U and V, so a chroma row has as many bytes as a luma row and the offset is
    // l, not l / 2.
    uint8_t* uv = d.u + size_t(t / 2) * d.stride_u + l;
    return libyuv::ARGBToNV12(from, static_cast<int>(src_stride), y, d.stride_y, uv, d.stride_u, r - l, b - t) == 0;
  }
  // I420 chroma planes are half size; since l and t are even, l / 2 and t / 2 land exactly on the
  // chroma sample of the top-left pair.
  uint8_t* u = d.u + size_t(t / 2) * d.stride_u + l / 2;
  uint8_t* v = d.v + size_t(t / 2) * d.stride_v + l / 2;
  return libyuv::ARGBToI420(from, static_cast<int>(src_stride), y, d.stride_y, u, d.stride_u, v, d.stride_v, r - l,
                            b - t) == 0;
#else
  (void)src_stride;
  (void)nv12;
  return false;
#endif
}

bool BgraToI420::nv12_to_i420(const uint8_t* y, int stride_y, const uint8_t* uv, int stride_uv, const I420Planes& d) {
#ifdef ZVR_HAVE_LIBYUV
  return libyuv::NV12ToI420(y, stride_y, uv, stride_uv, d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, d.width,
                            d.height) == 0;
#else
  // Copies luma rows, then splits each interleaved UV row: a width of 6 reads 6 bytes into 3 U and
  // 3 V.
  for (int row = 0; row < d.height; ++row) std::memcpy(d.y + size_t(row) * d.stride_y, y + size_t(row) * stride_y, d.width);
  for (int row = 0; row < d.height / 2; ++row) {
    const uint8_t* s = uv + size_t(row) * stride_uv;
    for (int x = 0; x < d.width / 2; ++x) {
      d.u[size_t(row) * d.stride_u + x] = s[2 * x];
      d.v[size_t(row) * d.stride_v + x] = s[2 * x + 1];
    }
  }
  return true;
#endif
}

bool BgraToI420::sws_convert(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& d,
                             int format) {
  // The cached context is reused while sizes and format stay the same.
  sws_ = sws_getCachedContext(sws_, src_w, src_h, AV_PIX_FMT_BGRA, d.width, d.height,
                              static_cast<AVPixelFormat>(format), SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  const uint8_t* src_planes[1] = {src};
  int src_strides[1] = {static_cast<int>(src_stride)};
  uint8_t* dst_planes[3] = {d.y, d.u, d.v};
  int dst_strides[3] = {d.stride_y, d.stride_u, d.stride_v};
  // sws_scale returns the height of the output it wrote, so a complete conversion yields d.height.
  return sws_scale(sws_, src_planes, src_strides, 0, src_h, dst_planes, dst_strides) == d.height;
}

}  // namespace zvr::codec
