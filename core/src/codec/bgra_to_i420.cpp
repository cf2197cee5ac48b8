#include "codec/bgra_to_i420.h"

#ifdef ZVR_HAVE_LIBYUV
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#endif
extern "C" {
#include <libswscale/swscale.h>
}

namespace zvr::codec {

BgraToI420::~BgraToI420() {
  if (sws_) sws_freeContext(sws_);
}

const uint8_t* BgraToI420::scaled_source(const uint8_t* src, size_t src_stride, int src_w, int src_h, int dst_w,
                                         int dst_h, int* stride) {
  *stride = static_cast<int>(src_stride);
  if (src_w == dst_w && src_h == dst_h) return src;
#ifdef ZVR_HAVE_LIBYUV
  // Scale in BGRA first: when shrinking, the colour conversion then touches fewer pixels.
  size_t need = static_cast<size_t>(dst_w) * 4 * static_cast<size_t>(dst_h);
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
  return libyuv::ARGBToI420(from, stride, d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, d.width, d.height) == 0;
#else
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

bool BgraToI420::sws_convert(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& d,
                             int format) {
  sws_ = sws_getCachedContext(sws_, src_w, src_h, AV_PIX_FMT_BGRA, d.width, d.height,
                              static_cast<AVPixelFormat>(format), SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  const uint8_t* src_planes[1] = {src};
  int src_strides[1] = {static_cast<int>(src_stride)};
  uint8_t* dst_planes[3] = {d.y, d.u, d.v};
  int dst_strides[3] = {d.stride_y, d.stride_u, d.stride_v};
  return sws_scale(sws_, src_planes, src_strides, 0, src_h, dst_planes, dst_strides) == d.height;
}

}  // namespace zvr::codec
