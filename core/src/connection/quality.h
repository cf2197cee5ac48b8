// The measured link and the video settings chosen from it.
#pragma once

#include <cstdint>

namespace zvr {

struct NetworkMetrics {
  uint32_t round_trip_ms = 10;
  float loss_rate = 0.0f;
  bool is_relay = false;
  bool operator==(const NetworkMetrics&) const = default;
};

struct QualityConfig {
  uint32_t fps = 30;
  uint32_t bitrate_kbps = 12000;
  uint32_t width = 2560;
  uint32_t height = 1440;
  bool yuv420 = true;  // false: 4:4:4
  bool operator==(const QualityConfig&) const = default;
};

}  // namespace zvr
