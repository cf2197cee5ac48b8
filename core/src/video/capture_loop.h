// The capture thread of a video streamer: capture → encode → frame channel, following the
// chosen quality and monitor, paced to the frame rate, reporting its health every window.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/log_throttle.h"
#include "os/screen_capture.h"
#include "video/fit_to_aspect.h"
#include "video/video_streamer.h"

namespace zvr::video {

class CaptureLoop {
 public:
  using Clock = std::chrono::steady_clock;

  CaptureLoop(CaptureLoopInputs inputs, CaptureLoopTiming timing, std::shared_ptr<LockedEncoder> encoder,
              util::QueueSender<EncodedUnit> frames, std::shared_ptr<LockedEncoder> foveated_encoder,
              util::QueueSender<EncodedUnit> foveated_frames, std::shared_ptr<UnitPool> pool,
              std::shared_ptr<std::atomic<bool>> keyframe_requested);

  // Runs passes until the session ends. Blocks the calling thread.
  void run();

 private:
  struct Applied {
    uint32_t bitrate = 0, fps = 0, width = 0, height = 0;
  };
  struct Window {
    Clock::time_point start;
    uint64_t frames = 0, passes = 0, missing_frames = 0, missing_buffers = 0, missing_surfaces = 0;
    uint64_t encode_failures = 0, lock_skips = 0;
    Clock::duration wait{}, encode{}, send{}, sleep{};
  };

  void pass();
  void create_stream(const QualityConfig& q);
  // True when a frame was encoded and handed on. Waits up to `wait` for a change.
  bool capture_one(Clock::duration wait);
  // Encodes the kept picture again (a repeat, a refinement or a key frame); true when a frame was
  // handed on.
  bool encode_kept();
  // After a frame of `bytes` (itself a refinement or not): whether the frames after it still
  // refine the picture.
  void note_frame_size(size_t bytes, bool refinement);
  void send_unit(EncodedUnit unit);
  void warn_logged_out(const std::string& text);
  void maybe_write_diag(const QualityConfig& q);
  void status(const std::string& text);
  void sleep_for(Clock::duration d);

  CaptureLoopInputs in_;
  CaptureLoopTiming timing_;
  std::shared_ptr<LockedEncoder> encoder_;
  util::QueueSender<EncodedUnit> frames_;
  // Held until the thread ends so that the foveated sender lives as long as the session.
  std::shared_ptr<LockedEncoder> foveated_encoder_;
  util::QueueSender<EncodedUnit> foveated_frames_;
  std::shared_ptr<UnitPool> pool_;
  std::shared_ptr<std::atomic<bool>> keyframe_requested_;

  std::unique_ptr<os::ScreenCaptureStream> stream_;
  Applied applied_;
  uint32_t last_monitor_ = 0;
  Clock::time_point pacing_point_;
  Clock::time_point last_frame_;
  int refine_left_ = 0;     // frames of the kept picture still to send while it settles
  bool repeat_now_ = false;   // a key frame was asked for: encode the kept picture now
  bool convert_whole_ = false;  // a captured frame was lost: the next one is converted whole
  bool waited_out_ = false;     // this pass waited the whole wait for a change that did not come
  Clock::time_point next_start_;
  Clock::duration start_retry_{};
  Clock::time_point last_warning_;
  Window window_;
  codec::LogThrottle ended_log_, encode_failed_log_, stream_error_log_;
};

}  // namespace zvr::video
