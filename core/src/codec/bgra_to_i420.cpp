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

bool BgraToI420::convert(const uint8_t* src, size_t src_stride, int src_w, int src_h, const I420Planes& d) {
  if (!src || src_w <= 0 || src_h <= 0 || d.width <= 0 || d.height <= 0) return false;
#ifdef ZVR_HAVE_LIBYUV
  const uint8_t* from = src;
  int from_stride = static_cast<int>(src_stride);
  if (src_w != d.width || src_h != d.height) {
    // Scale in BGRA first: when shrinking, the colour conversion then touches fewer pixels.
    size_t need = static_cast<size_t>(d.width) * 4 * static_cast<size_t>(d.height);
    if (scaled_.size() < need) scaled_.resize(need);
    libyuv::ARGBScale(src, from_stride, src_w, src_h, scaled_.data(), d.width * 4, d.width, d.height,
                      libyuv::kFilterBilinear);
    from = scaled_.data();
    from_stride = d.width * 4;
  }
  return libyuv::ARGBToI420(from, from_stride, d.y, d.stride_y, d.u, d.stride_u, d.v, d.stride_v, d.width,
                            d.height) == 0;
#else
  sws_ = sws_getCachedContext(sws_, src_w, src_h, AV_PIX_FMT_BGRA, d.width, d.height, AV_PIX_FMT_YUV420P,
                              SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  const uint8_t* src_planes[1] = {src};
  int src_strides[1] = {static_cast<int>(src_stride)};
  uint8_t* dst_planes[3] = {d.y, d.u, d.v};
  int dst_strides[3] = {d.stride_y, d.stride_u, d.stride_v};
  return sws_scale(sws_, src_planes, src_strides, 0, src_h, dst_planes, dst_strides) == d.height;
#endif
}

}  // namespace zvr::codec
