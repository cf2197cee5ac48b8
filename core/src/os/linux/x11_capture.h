// X11 backend of the screen capture: XShm into one reused shared segment, XDamage so that an
// unchanged screen produces no frame.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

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
  // Reads queued events; true when one of them touched the captured rectangle.
  bool drain_damage();

  DisplayPtr display_;
  Window root_ = 0;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  XImage* image_ = nullptr;
  Damage damage_ = 0;
  int damage_event_base_ = 0;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  bool dirty_ = true;  // the first call captures
  std::atomic<bool> refresh_{false};
  std::atomic<bool> broken_{false};  // the connection to the server failed
};

}  // namespace zvr::os::linux_x11
