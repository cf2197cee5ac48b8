// X11 backend of the screen capture: XShm into one reused shared segment, XDamage so that an
// unchanged screen produces no frame and a changed one is read only where it changed.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <array>
#include <atomic>

#include "os/linux/x11_display.h"
#include "os/screen_capture.h"

namespace zvr::os::linux_x11 {

// Lives on one thread (the capture thread), except request_refresh().
class X11CaptureStream final : public ScreenCaptureStream {
 public:
  static Result<std::unique_ptr<ScreenCaptureStream>> start(const MonitorInfo& monitor);
  ~X11CaptureStream() override;

  Wait next_frame(std::chrono::milliseconds timeout, CapturedFrame* frame) override;
  void request_refresh() override { refresh_.store(true, std::memory_order_release); }

 private:
  X11CaptureStream() = default;
  // Reads queued events into damage_ (monitor coordinates, clipped to it).
  void drain_damage();
  // Reads the damaged rectangles into image_ through the scratch part of the segment; false when
  // the server refused.
  bool read_damage();

  DisplayPtr display_;
  Window root_ = 0;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  XImage* image_ = nullptr;    // the whole monitor, at the start of the segment
  XImage* scratch_ = nullptr;  // one changed rectangle, packed, after the whole picture
  Damage damage_ = 0;
  util::DamageSet damage_rects_;
  std::array<util::PixelRect, util::DamageSet::kMax> changed_{};
  int damage_event_base_ = 0;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  bool dirty_ = true;  // the first call captures
  std::atomic<bool> refresh_{false};
  std::atomic<bool> broken_{false};  // the connection to the server failed
};

}  // namespace zvr::os::linux_x11
