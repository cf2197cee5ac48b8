// The host's monitors, in one order shared by the monitor list and the capture: index i is the
// same monitor everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvr::os {

struct MonitorInfo {
  std::string name;      // output name, e.g. "DP-1" (may be empty)
  int32_t x = 0;         // position in the desktop, in pixels
  int32_t y = 0;
  uint32_t width = 0;    // native size in pixels
  uint32_t height = 0;
  double scale_factor = 1.0;
  bool is_primary = false;
};

// Current monitors; empty when there is no display. Order: the primary monitor first, then by
// position (left to right, top to bottom).
std::vector<MonitorInfo> list_monitors();

}  // namespace zvr::os
