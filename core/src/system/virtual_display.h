// Virtual monitors. This platform creates none: the calls only report what was asked.
#pragma once

#include <cstdint>

namespace zvr::idd {

class VirtualDisplayManager {
 public:
  static void plug_monitor(uint32_t index, uint32_t width, uint32_t height, uint32_t refresh_rate);
  static void unplug_monitor(uint32_t index);
};

}  // namespace zvr::idd
