/*
 * Implements the frame-size arithmetic: fit_to_aspect and limit_to_native both round through
 * even_at_least_2, so every size they return is even and at least 2, and frame_interval turns a
 * frame rate into a whole-millisecond pace.
 */
#include "video/fit_to_aspect.h"

#include <algorithm>
#include <cmath>

namespace zvr::video {

namespace {
// NaN and non-positive values give 2; others are capped at the uint32_t maximum before the cast,
// truncated, then made even by clearing the low bit, so 1079.6 becomes 1078.
uint32_t even_at_least_2(double v) {
  if (!(v > 0)) return 2;
  double t = std::trunc(std::min(v, 4294967295.0));
  uint32_t u = static_cast<uint32_t>(t) & ~1u;
  return std::max(u, 2u);
}
}  // namespace

FrameSize fit_to_aspect(uint32_t width, uint32_t height, double aspect) {
  double w = std::max(width, 2u);
  double h = std::max(height, 2u);
  if (!std::isfinite(aspect) || aspect <= 0) aspect = w / h;
  // With 1920 × 1200 and aspect 16/9 (1.778), 1.6 is not wider, so the width stays 1920 and the
  // height becomes 1920 / 1.778 = 1080.
  if (w / h > aspect) return {even_at_least_2(aspect * h), even_at_least_2(h)};
  return {even_at_least_2(w), even_at_least_2(w / aspect)};
}

FrameSize limit_to_native(FrameSize wanted, uint32_t native_width, uint32_t native_height) {
  if (native_width == 0 || native_height == 0) return wanted;
  if (wanted.width <= native_width && wanted.height <= native_height) return wanted;
  double scale = std::min(double(native_width) / wanted.width, double(native_height) / wanted.height);
  return {even_at_least_2(wanted.width * scale), even_at_least_2(wanted.height * scale)};
}

std::chrono::milliseconds frame_interval(uint32_t fps) {
  return std::chrono::milliseconds(1000 / std::clamp<uint32_t>(fps, 1, 30));
}

}  // namespace zvr::video
