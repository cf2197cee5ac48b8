// The video half of a host session: the encoders of the "screen" and "foveated" tracks, the
// capture thread that feeds them, and the tasks that hand encoded frames to the tracks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "codec/video_encoder.h"
#include "connection/quality.h"
#include "core_error.h"
#include "media/sample_track.h"
#include "util/channels.h"

namespace zvr::video {

// An encoder behind the lock its users share. The capture thread only ever try_locks it, so a
// reconfiguration elsewhere costs one frame, never a stall.
struct LockedEncoder {
  std::mutex mutex;
  std::unique_ptr<codec::VideoHardwareEncoder> encoder;
};

// One encoded access unit on its way to a track.
using EncodedUnit = std::shared_ptr<std::vector<uint8_t>>;

// Access-unit buffers handed back by the senders once written, so that steady streaming does
// not allocate per frame. Thread-safe.
class UnitPool {
 public:
  EncodedUnit take();
  void give_back(EncodedUnit unit);

 private:
  static constexpr size_t kMaxKept = 24;  // two full frame channels and a few in flight
  std::mutex mutex_;
  std::vector<EncodedUnit> free_;
};

// What the session hands to the capture loop.
struct CaptureLoopInputs {
  std::shared_ptr<std::atomic<bool>> session_running;  // its fall ends the loop
  std::shared_ptr<std::atomic<bool>> webrtc_active;    // the engine's flag; the loop idles while false
  util::WatchReceiver<QualityConfig> quality;
  util::WatchReceiver<uint32_t> monitor_index;
  std::optional<util::QueueSender<std::string>> video_status;  // "[Video][DIAG]" and "LOGGED_OUT:" texts
};

// Intervals of the capture loop; tests shorten them.
struct CaptureLoopTiming {
  std::chrono::milliseconds diag_window{2000};
  std::chrono::milliseconds logged_out_interval{10000};
};

inline constexpr size_t kFrameChannelCapacity = 10;

class VideoStreamer {
 public:
  // Makes and initialises the main encoder (2560×1440, 12000 kbps, 30 fps) and, with a foveated
  // track, its encoder (400×400, 4000 kbps, 60 fps). The error's message is the text the session
  // reports: "Failed to init encoder: …" or "Failed to init foveated encoder: …".
  static Result<std::shared_ptr<VideoStreamer>> create(std::shared_ptr<SampleTrack> track,
                                                       std::shared_ptr<SampleTrack> foveated_track = nullptr);

  // Starts the two frame-sender tasks on `executor` and the capture thread on `blocking`, and
  // returns at once. Everything ends by itself after `inputs.session_running` falls: the thread
  // first, then the senders once their channels are empty, then (by dropping the status sender)
  // the session's status relay. A key-frame request from the controller on the main track makes
  // the next frame an IDR.
  static void start_capture_loop(const std::shared_ptr<VideoStreamer>& streamer,
                                 boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                                 CaptureLoopInputs inputs, CaptureLoopTiming timing = {});

  const std::shared_ptr<SampleTrack>& track() const { return track_; }
  const std::shared_ptr<LockedEncoder>& encoder() const { return encoder_; }
  const std::shared_ptr<SampleTrack>& foveated_track() const { return foveated_track_; }
  const std::shared_ptr<LockedEncoder>& foveated_encoder() const { return foveated_encoder_; }

 private:
  VideoStreamer() = default;
  std::shared_ptr<SampleTrack> track_;
  std::shared_ptr<LockedEncoder> encoder_;
  std::shared_ptr<SampleTrack> foveated_track_;
  std::shared_ptr<LockedEncoder> foveated_encoder_;
};

// Duration of a sample on a track: 16 ms for the first one, then the time since the previous
// send, kept within 1 ms .. 2 s.
std::chrono::nanoseconds sample_duration(bool first, std::chrono::steady_clock::duration since_previous);

// Moves access units from a frame channel to a track until the channel ends. The main sender
// reports slow (over 100 ms) and failed writes on stderr; the foveated one stays silent.
boost::asio::awaitable<void> frame_sender_task(util::QueueReceiver<EncodedUnit> units,
                                               std::shared_ptr<SampleTrack> track, bool is_main,
                                               std::shared_ptr<UnitPool> pool);

}  // namespace zvr::video
