/*
 * Sets up a session's video path: create builds the main encoder and, only when a foveated track
 * is given, a second smaller one, failing as a whole if either init fails. start_capture_loop
 * connects the capture loop to two bounded queues, runs one sender coroutine per queue that writes
 * units to its track, and shares one pool that recycles unit buffers between them. A key frame
 * request from the main track sets a flag the loop reads each pass. The loop runs on the blocking
 * executor; releasing it afterwards drops the queue senders, ending both coroutines.
 */
#include "video/video_streamer.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>

#include "runtime.h"
#include "video/capture_loop.h"

namespace zvr::video {

namespace {
constexpr auto kSlowWrite = std::chrono::milliseconds(100);

Result<std::shared_ptr<LockedEncoder>> make_encoder(const codec::EncoderConfig& config, const char* failure_text) {
  auto locked = std::make_shared<LockedEncoder>();
  locked->encoder = codec::make_video_encoder();
  auto r = locked->encoder->init(config);
  if (!r.ok()) return CoreError::hardware_codec(failure_text + r.error().debug());
  return locked;
}
}  // namespace

// Reuses a returned buffer, emptied first; a new one is allocated outside the lock when none is
// free.
EncodedUnit UnitPool::take() {
  {
    std::lock_guard g(mutex_);
    if (!free_.empty()) {
      EncodedUnit u = std::move(free_.back());
      free_.pop_back();
      u->clear();
      return u;
    }
  }
  return std::make_shared<std::vector<uint8_t>>();
}

void UnitPool::give_back(EncodedUnit unit) {
  // Only a buffer nobody else still reads may be reused.
  if (!unit || unit.use_count() != 1) return;
  std::lock_guard g(mutex_);
  // Past kMaxKept the buffer is not kept and is freed when this last holder goes.
  if (free_.size() < kMaxKept) free_.push_back(std::move(unit));
}

Result<std::shared_ptr<VideoStreamer>> VideoStreamer::create(std::shared_ptr<SampleTrack> track,
                                                             std::shared_ptr<SampleTrack> foveated_track) {
  std::shared_ptr<VideoStreamer> s(new VideoStreamer());
  auto main_enc = make_encoder({2560, 1440, 12000, 30, codec::VideoCodec::H264}, "Failed to init encoder: ");
  if (!main_enc.ok()) return main_enc.error();
  s->track_ = std::move(track);
  s->encoder_ = std::move(*main_enc);
  if (foveated_track) {
    auto fov = make_encoder({400, 400, 4000, 60, codec::VideoCodec::H264}, "Failed to init foveated encoder: ");
    if (!fov.ok()) return fov.error();
    s->foveated_track_ = std::move(foveated_track);
    s->foveated_encoder_ = std::move(*fov);
  }
  return s;
}

void VideoStreamer::start_capture_loop(const std::shared_ptr<VideoStreamer>& streamer,
                                       boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                                       CaptureLoopInputs inputs, CaptureLoopTiming timing) {
  auto pool = std::make_shared<UnitPool>();
  auto [main_tx, main_rx] = util::make_queue<EncodedUnit>(kFrameChannelCapacity);
  auto [fov_tx, fov_rx] = util::make_queue<EncodedUnit>(kFrameChannelCapacity);

  auto keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  if (streamer->track_) {
    // A weak pointer, so the track's handler does not keep the flag alive; once the loop has
    // released it, a request is ignored.
    std::weak_ptr<std::atomic<bool>> weak = keyframe_requested;
    streamer->track_->set_keyframe_request_handler([weak] {
      if (auto flag = weak.lock()) flag->store(true);
    });
  }

  spawn_task(executor, frame_sender_task(std::move(main_rx), streamer->track_, true, pool), "video frame sender");
  spawn_task(executor, frame_sender_task(std::move(fov_rx), streamer->foveated_track_, false, pool),
             "foveated frame sender");

  auto loop = std::make_shared<CaptureLoop>(std::move(inputs), timing, streamer->encoder_, std::move(main_tx),
                                            streamer->foveated_encoder_, std::move(fov_tx), pool,
                                            std::move(keyframe_requested));
  boost::asio::post(blocking, [loop]() mutable {
    loop->run();
    loop.reset();  // drops the channel ends now, which ends the senders and the status relay
  });
}

std::chrono::nanoseconds sample_duration(bool first, std::chrono::steady_clock::duration since_previous) {
  using namespace std::chrono;
  if (first) return milliseconds(16);
  return std::clamp<nanoseconds>(duration_cast<nanoseconds>(since_previous), milliseconds(1), seconds(2));
}

boost::asio::awaitable<void> frame_sender_task(util::QueueReceiver<EncodedUnit> units,
                                               std::shared_ptr<SampleTrack> track, bool is_main,
                                               std::shared_ptr<UnitPool> pool) {
  using Clock = std::chrono::steady_clock;
  // Without a track, as for the foveated track when none was given, the task ends at once and
  // never reads its queue.
  if (!track) co_return;
  auto previous = Clock::now();
  bool first = true;
  while (auto unit = co_await units.recv()) {
    auto now = Clock::now();
    auto duration = sample_duration(first, now - previous);
    first = false;
    previous = now;
    // Writes queue the sample and return; one that takes longer than the limit means the
    // stack is congested, which the main track reports.
    auto r = track->write_sample(**unit, duration);
    // Only the main track logs; the slowness check comes first, so a write that is both slow and
    // failed logs only the congestion line.
    if (is_main) {
      if (Clock::now() - now > kSlowWrite) {
        std::fprintf(stderr, "[Video] 傳送視訊幀逾時 (網路擁塞)\n");
      } else if (!r.ok()) {
        std::fprintf(stderr, "[Video] 傳送視訊幀失敗: %s\n", r.error().display().c_str());
      }
    }
    // The pool keeps the buffer only if this task holds its last reference.
    pool->give_back(std::move(*unit));
  }
}

}  // namespace zvr::video
