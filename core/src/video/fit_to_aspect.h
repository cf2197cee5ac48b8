// Frame-size arithmetic of the capture loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace zvr::video {

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The largest size within width × height with the given aspect (width over height), both sides
// even and at least 2. An aspect that is not a positive finite number means width / height.
FrameSize fit_to_aspect(uint32_t width, uint32_t height, double aspect);

// `wanted` shrunk, keeping its aspect, so that it never exceeds the monitor's native size:
// scaling a capture up only costs bandwidth. A monitor of 0 × 0 leaves `wanted` as it is.
FrameSize limit_to_native(FrameSize wanted, uint32_t native_width, uint32_t native_height);

// The capture pace for a configured frame rate: at most 30 and at least 1 frame per second,
// in whole milliseconds (33 ms at 30 fps and above, 1 s at 0 or 1 fps).
std::chrono::milliseconds frame_interval(uint32_t fps);

}  // namespace zvr::video
