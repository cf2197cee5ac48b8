#include "video/capture_loop.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "debug_log.h"
#include "video/target_monitor.h"

namespace zvr::video {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr auto kInactiveWait = milliseconds(100);
constexpr auto kFrameWait = milliseconds(100);
constexpr auto kMinSleep = milliseconds(1);
// A still screen still gets a repeat frame every two seconds: a browser that sees no frame for
// three seconds asks for a key frame (a whole new picture, refined again). A repeat of a settled
// picture is written without the encoder (a frame of skipped blocks), but it still wakes the
// sending threads, so it comes no more often than that margin needs.
constexpr auto kStillRepeat = milliseconds(2000);
// The bitrate caps every frame, so a large change goes out coarse and the frames after it refine
// it. Refinement goes on at the frame rate while frames stay above kSettledBytes, or a quarter of
// one frame's budget on a slow link (a settled picture encodes to little more than skipped
// blocks), for at most kMaxRefineFrames.
constexpr size_t kSettledBytes = 2048;
constexpr int kMaxRefineFrames = 60;
// A capture that cannot start (no display, logged out, a refused extension) is tried again after a
// pause that grows up to kStartRetryMax, not on every pass.
constexpr auto kStartRetryFirst = milliseconds(100);
constexpr auto kStartRetryMax = milliseconds(2000);

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* kLoggedOutAdvice =
    "被控端可能已登出（非僅鎖定螢幕）。請改用「鎖定螢幕」而非「登出」以維持遠端連線，或於被控端啟用「自動登入」。";

// What the encoder should produce for a quality and a monitor: the quality's size with the
// monitor's aspect, never more pixels than the monitor has.
FrameSize wanted_size(const QualityConfig& q, uint32_t mon_w, uint32_t mon_h) {
  if (mon_w == 0 || mon_h == 0) return {q.width, q.height};
  return limit_to_native(fit_to_aspect(q.width, q.height, double(mon_w) / double(mon_h)), mon_w, mon_h);
}

}  // namespace

CaptureLoop::CaptureLoop(CaptureLoopInputs inputs, CaptureLoopTiming timing, std::shared_ptr<LockedEncoder> encoder,
                         util::QueueSender<EncodedUnit> frames, std::shared_ptr<LockedEncoder> foveated_encoder,
                         util::QueueSender<EncodedUnit> foveated_frames, std::shared_ptr<UnitPool> pool,
                         std::shared_ptr<std::atomic<bool>> keyframe_requested)
    : in_(std::move(inputs)),
      timing_(timing),
      encoder_(std::move(encoder)),
      frames_(std::move(frames)),
      foveated_encoder_(std::move(foveated_encoder)),
      foveated_frames_(std::move(foveated_frames)),
      pool_(std::move(pool)),
      keyframe_requested_(std::move(keyframe_requested)) {}

void CaptureLoop::run() {
  last_monitor_ = in_.monitor_index.borrow();
  pacing_point_ = Clock::now();
  last_warning_ = pacing_point_ - std::chrono::seconds(60);
  window_.start = pacing_point_;
  while (in_.session_running->load(std::memory_order_acquire)) {
    try {
      pass();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Video] Capture loop caught panic: %s\n", e.what());
      sleep_for(milliseconds(100));
      pacing_point_ = Clock::now();
    } catch (...) {
      std::fprintf(stderr, "[Video] Capture loop caught panic: unknown exception\n");
      sleep_for(milliseconds(100));
      pacing_point_ = Clock::now();
    }
  }
  stream_.reset();
  std::printf("[Video] session 已結束，擷取迴圈退出\n");
  std::fflush(stdout);
}

void CaptureLoop::sleep_for(Clock::duration d) { std::this_thread::sleep_for(d); }

void CaptureLoop::status(const std::string& text) {
  if (in_.video_status) in_.video_status->try_send(text);
}

void CaptureLoop::pass() {
  if (!in_.webrtc_active->load(std::memory_order_acquire)) {
    sleep_for(kInactiveWait);
    stream_.reset();
    return;
  }
  ++window_.passes;
  const QualityConfig q = in_.quality.borrow();
  const auto interval = frame_interval(q.fps);

  const MonitorRect target = target_monitor().value_or(MonitorRect{});
  FrameSize want = wanted_size(q, target.width, target.height);
  if (q.bitrate_kbps != applied_.bitrate || q.fps != applied_.fps || want.width != applied_.width ||
      want.height != applied_.height) {
    std::unique_lock lock(encoder_->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      auto r = encoder_->encoder->reconfigure(q.bitrate_kbps, q.fps, want.width, want.height);
      if (!r.ok()) {
        std::fprintf(stderr, "[Video] 動態調整編碼器失敗: %s\n", r.error().display().c_str());
      } else {
        bool size_changed = want.width != applied_.width || want.height != applied_.height;
        applied_ = {q.bitrate_kbps, q.fps, want.width, want.height};
        (void)encoder_->encoder->force_intra_frame();
        if (size_changed) stream_.reset();
      }
    }
  }

  uint32_t monitor = in_.monitor_index.borrow();
  if (monitor != last_monitor_) {
    last_monitor_ = monitor;
    std::unique_lock lock(encoder_->mutex, std::try_to_lock);
    if (lock.owns_lock()) (void)encoder_->encoder->force_intra_frame();
    stream_.reset();
  }

  if (keyframe_requested_->exchange(false)) {
    std::unique_lock lock(encoder_->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      (void)encoder_->encoder->force_intra_frame();
      // An unchanged screen gives no frame by itself; the IDR must not wait for the next change.
      repeat_now_ = true;
    } else {
      keyframe_requested_->store(true);
    }
  }

  if (!stream_) {
    auto now = Clock::now();
    if (now < next_start_) {
      sleep_for(std::min<Clock::duration>(next_start_ - now, kInactiveWait));
      maybe_write_diag(q);
      return;
    }
    create_stream(q);
    if (stream_) {
      start_retry_ = Clock::duration::zero();
    } else {
      start_retry_ = std::clamp<Clock::duration>(start_retry_ * 2, kStartRetryFirst, kStartRetryMax);
      next_start_ = Clock::now() + start_retry_;
    }
  }
  bool produced = false;
  waited_out_ = false;
  if (stream_) {
    // A kept-picture frame is due now: only look whether the screen changed meanwhile.
    const bool kept_due = repeat_now_ || refine_left_ > 0;
    produced = capture_one(kept_due ? Clock::duration::zero() : Clock::duration(kFrameWait));
    if (!produced && stream_ && (kept_due || Clock::now() - last_frame_ >= kStillRepeat)) produced = encode_kept();
  }
  if (produced) last_frame_ = Clock::now();

  maybe_write_diag(q);

  if (produced) {
    auto since = Clock::now() - pacing_point_;
    auto nap = std::max<Clock::duration>(interval - since, kMinSleep);
    sleep_for(nap);
    window_.sleep += nap;
    pacing_point_ = Clock::now();
  } else if (!waited_out_) {
    // Nothing to wait on held this pass up: a short nap keeps a failing step from spinning.
    sleep_for(kMinSleep);
  }
}

void CaptureLoop::warn_logged_out(const std::string& text) {
  auto now = Clock::now();
  if (now - last_warning_ < timing_.logged_out_interval) return;
  last_warning_ = now;
  std::fprintf(stderr, "[Video] %s\n", text.c_str());
  status(text);
}

void CaptureLoop::create_stream(const QualityConfig& q) {
  auto monitors = os::capturable_monitors();
  if (!monitors.ok()) {
    warn_logged_out("LOGGED_OUT: 無法取得螢幕內容（" + monitors.error().debug() + "），" + kLoggedOutAdvice);
    return;
  }
  if (monitors->empty()) {
    warn_logged_out(std::string("LOGGED_OUT: 偵測不到任何可擷取畫面，") + kLoggedOutAdvice);
    return;
  }
  const os::MonitorInfo& m = *select_monitor(*monitors, last_monitor_);
  publish_target_monitor(m);

  FrameSize size = wanted_size(q, m.width, m.height);
  if (size.width != applied_.width || size.height != applied_.height) {
    std::unique_lock lock(encoder_->mutex, std::try_to_lock);
    if (lock.owns_lock() && encoder_->encoder->reconfigure(q.bitrate_kbps, q.fps, size.width, size.height).ok()) {
      applied_ = {q.bitrate_kbps, q.fps, size.width, size.height};
      (void)encoder_->encoder->force_intra_frame();
    }
  }
  auto stream = os::start_screen_capture(m);
  if (!stream.ok()) {
    if (stream_error_log_.allow()) log_to_file("VIDEO", "capture start failed: " + stream.error().debug());
    return;
  }
  stream_ = std::move(*stream);
  std::printf("[Video] X11 擷取輸出 %ux%u（顯示器 %ux%u pixels）\n", size.width, size.height, m.width, m.height);
  std::fflush(stdout);
}

bool CaptureLoop::capture_one(Clock::duration wait_for) {
  os::CapturedFrame frame;
  auto t0 = Clock::now();
  auto wait = stream_->next_frame(duration_cast<milliseconds>(wait_for), &frame);
  window_.wait += Clock::now() - t0;
  if (wait == os::ScreenCaptureStream::Wait::Timeout) {
    ++window_.missing_frames;
    waited_out_ = wait_for > Clock::duration::zero();
    return false;
  }
  if (wait == os::ScreenCaptureStream::Wait::Ended) {
    ++window_.missing_frames;
    if (ended_log_.allow()) log_to_file("VIDEO", "X11 capture stream ended, will recreate...");
    stream_.reset();
    return false;
  }
  if (!frame.data) {
    ++window_.missing_buffers;
    return false;
  }
  std::unique_lock lock(encoder_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    ++window_.lock_skips;
    // The changes this frame named would be missing from the encoder's picture.
    convert_whole_ = true;
    return false;
  }
  EncodedUnit unit = pool_->take();
  codec::EncodeTexture texture{
      codec::EncodeTexture::Kind::BgraImage,
      {frame.data, frame.stride, frame.width, frame.height,
       convert_whole_ ? std::span<const util::PixelRect>{} : frame.changed}};
  auto t1 = Clock::now();
  auto r = encoder_->encoder->encode_frame_zero_copy(texture, *unit);
  window_.encode += Clock::now() - t1;
  lock.unlock();
  if (!r.ok()) {
    ++window_.encode_failures;
    convert_whole_ = true;
    if (encode_failed_log_.allow()) log_to_file("VIDEO", "Zero-copy encode failed: " + r.error().debug());
    pool_->give_back(std::move(unit));
    return false;
  }
  convert_whole_ = false;
  repeat_now_ = false;
  note_frame_size(unit->size(), false);
  ++window_.frames;
  auto t2 = Clock::now();
  send_unit(std::move(unit));
  window_.send += Clock::now() - t2;
  return true;
}

bool CaptureLoop::encode_kept() {
  std::unique_lock lock(encoder_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    ++window_.lock_skips;
    return false;
  }
  EncodedUnit unit = pool_->take();
  auto t1 = Clock::now();
  // A key frame and a refinement need the encoder; a repeat of a settled picture only has to show
  // it again.
  const bool repeat = !repeat_now_ && refine_left_ == 0;
  auto r = repeat ? encoder_->encoder->encode_unchanged_frame(*unit) : encoder_->encoder->encode_kept_frame(*unit);
  window_.encode += Clock::now() - t1;
  lock.unlock();
  if (!r.ok()) {
    // No picture kept (a rebuild at another size dropped it): capture the screen instead.
    pool_->give_back(std::move(unit));
    refine_left_ = 0;
    repeat_now_ = false;
    stream_->request_refresh();
    return false;
  }
  // A key frame starts the refinement over; a repeat of a settled picture starts nothing.
  const bool refinement = refine_left_ > 0 && !repeat_now_;
  repeat_now_ = false;
  note_frame_size(unit->size(), refinement);
  ++window_.frames;
  auto t2 = Clock::now();
  send_unit(std::move(unit));
  window_.send += Clock::now() - t2;
  return true;
}

void CaptureLoop::note_frame_size(size_t bytes, bool refinement) {
  const size_t budget = size_t{applied_.bitrate} * 1000 / 8 / std::max<uint32_t>(applied_.fps, 1);
  if (bytes <= (budget ? std::min(kSettledBytes, budget / 4) : kSettledBytes)) {
    refine_left_ = 0;
  } else if (!refinement) {
    refine_left_ = kMaxRefineFrames;
  } else if (refine_left_ > 0) {
    --refine_left_;
  }
}

void CaptureLoop::send_unit(EncodedUnit unit) {
  // The unit is shared, so a full channel keeps it for the next try.
  for (;;) {
    switch (frames_.try_send(unit)) {
      case util::TrySend::Ok: return;
      case util::TrySend::Closed: return;
      case util::TrySend::Full:
        if (!in_.session_running->load(std::memory_order_acquire)) return;
        sleep_for(kMinSleep);
        break;
    }
  }
}

void CaptureLoop::maybe_write_diag(const QualityConfig& q) {
  auto now = Clock::now();
  auto elapsed = now - window_.start;
  if (elapsed < timing_.diag_window) return;
  const Window& w = window_;
  double t = std::chrono::duration<double>(elapsed).count();
  double f = double(std::max<uint64_t>(w.frames, 1));
  double p = double(std::max<uint64_t>(w.passes, 1));
  std::string line = "[Video][DIAG] host " + fixed1(double(w.frames) / t) + " fps（目標 " + std::to_string(q.fps) +
                     "）| 編碼 " + std::to_string(applied_.width) + "x" + std::to_string(applied_.height) + " @ " +
                     fixed1(applied_.bitrate / 1000.0) + "Mbps | 迴圈 " + fixed0(double(w.passes) / t) +
                     " 圈/s 沒幀 " + std::to_string(w.missing_frames) + " | 每幀 等 " + fixed0(ms(w.wait) / f) +
                     " 編 " + fixed0(ms(w.encode) / f) + " 送 " + fixed0(ms(w.send) / f) + "ms | 平均sleep " +
                     fixed0(ms(w.sleep) / p) + "ms | 丟: 無buf " + std::to_string(w.missing_buffers) + " 無surf " +
                     std::to_string(w.missing_surfaces) + " 編失 " + std::to_string(w.encode_failures) + " 鎖跳 " +
                     std::to_string(w.lock_skips);
  std::fprintf(stderr, "%s\n", line.c_str());
  status(line);
  window_ = Window{};
  window_.start = now;
}

}  // namespace zvr::video
