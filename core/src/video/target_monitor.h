// The monitor the capture streams, handed over to input: the capture thread publishes the
// rectangle each time it starts capturing a monitor, and input maps the controller's normalised
// positions onto exactly that rectangle. One source of truth, so a click lands on what the
// controller sees even when the selected index is past the list or a monitor went away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "os/monitors.h"

namespace zvr::video {

// A monitor's rectangle in desktop pixels.
struct MonitorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// The monitor a selected index shows: an index past the list shows the last monitor (the
// controller may still hold an index from before a monitor was unplugged). Null for an empty list.
const os::MonitorInfo* select_monitor(const std::vector<os::MonitorInfo>& monitors, uint32_t index);

// Capture thread: the monitor it now streams.
void publish_target_monitor(const os::MonitorInfo& monitor);

// The rectangle last published; nullopt until a monitor has been captured. It outlives the
// session, so the page command's input keeps landing on the last streamed monitor.
std::optional<MonitorRect> target_monitor();

// Tests only: back to "nothing captured yet".
void clear_target_monitor();

}  // namespace zvr::video
