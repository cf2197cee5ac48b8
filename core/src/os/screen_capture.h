// Screen capture of one monitor: frames only when its part of the screen changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core_error.h"
#include "os/monitors.h"
#include "util/pixel_rect.h"

namespace zvr::os {

// The monitors that can be captured, in the order of list_monitors(). An error when the display
// server cannot be reached at all (for example when the user logged out); empty when it lists none.
Result<std::vector<MonitorInfo>> capturable_monitors();

// One captured frame: 32-bit pixels in B, G, R, X byte order at the monitor's native size.
// Borrowed: valid until the next call on the stream that gave it. The whole picture is always
// current; `changed` names the parts that differ from the stream's previous frame (empty: all of
// it may differ).
struct CapturedFrame {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const util::PixelRect> changed;
};

class ScreenCaptureStream {
 public:
  enum class Wait { Frame, Timeout, Ended };

  virtual ~ScreenCaptureStream() = default;
  // Waits up to `timeout` for the monitor's content to change (the first call always gives a
  // frame). Ended: the display went away; the stream is of no further use.
  virtual Wait next_frame(std::chrono::milliseconds timeout, CapturedFrame* frame) = 0;
  // The next call gives a frame even if nothing changed. Callable from any thread.
  virtual void request_refresh() = 0;
};

// Starts capturing the monitor's rectangle of the screen.
Result<std::unique_ptr<ScreenCaptureStream>> start_screen_capture(const MonitorInfo& monitor);

}  // namespace zvr::os
