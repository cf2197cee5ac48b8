#include "os/linux/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>

namespace zvr::os {

std::unique_ptr<AudioCapture> start_system_audio_capture(const AudioFormat& format, AudioCaptureCallbacks callbacks,
                                                         AudioCaptureError* error) {
  return linux_pulse::start_capture(format, std::move(callbacks), error);
}

}  // namespace zvr::os

namespace zvr::os::linux_pulse {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(5);
// Two 20 ms Opus frames per delivered buffer, roughly: half the wake-ups of one, for 20 ms more
// latency than the frame itself needs.
constexpr pa_usec_t kFragmentUsec = 40 * 1000;

class PulseCapture final : public AudioCapture {
 public:
  PulseCapture(AudioCaptureCallbacks cb, uint32_t channels) : cb_(std::move(cb)), channels_(channels) {}

  ~PulseCapture() override {
    stopping_.store(true);
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  bool start(const AudioFormat& format, AudioCaptureError* error) {
    auto fail = [&](AudioCaptureError::Kind kind, std::string text) {
      *error = {kind, std::move(text)};
      return false;
    };
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail(AudioCaptureError::Kind::ServerUnavailable, "pa_threaded_mainloop_new failed");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Zavro");
    if (!context_) return fail(AudioCaptureError::Kind::ServerUnavailable, "pa_context_new failed");
    pa_context_set_state_callback(context_, &PulseCapture::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(AudioCaptureError::Kind::ServerUnavailable, pa_strerror(pa_context_errno(context_)));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return fail(AudioCaptureError::Kind::ServerUnavailable, "pa_threaded_mainloop_start failed");
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    Locked lock(loop_);

    if (!wait_until(deadline, [&] {
          auto s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) ||
        pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return fail(AudioCaptureError::Kind::ServerUnavailable,
                  std::string("connection to the sound server failed: ") + pa_strerror(pa_context_errno(context_)));
    }

    // The default sink, then its monitor source: the sound the speakers get.
    std::string sink;
    if (!run_op(deadline, pa_context_get_server_info(context_, &PulseCapture::on_server_info, &sink))) {
      return fail(AudioCaptureError::Kind::ServerUnavailable, "the sound server did not answer");
    }
    std::string monitor;
    if (!sink.empty()) {
      run_op(deadline, pa_context_get_sink_info_by_name(context_, sink.c_str(), &PulseCapture::on_sink_info, &monitor));
    }
    if (monitor.empty()) return fail(AudioCaptureError::Kind::NoOutput, "no output device");

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.sample_rate, static_cast<uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&spec)) return fail(AudioCaptureError::Kind::StartFailed, "invalid sample format");
    stream_ = pa_stream_new(context_, "system sound", &spec, nullptr);
    if (!stream_) return fail(AudioCaptureError::Kind::StartFailed, pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return fail(AudioCaptureError::Kind::StartFailed, pa_strerror(pa_context_errno(context_)));
    }
    if (!wait_until(deadline, [&] {
          auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail(AudioCaptureError::Kind::StartFailed,
                  std::string("record stream: ") + pa_strerror(pa_context_errno(context_)));
    }
    started_ = true;
    return true;
  }

 private:
  struct Locked {
    pa_threaded_mainloop* l;
    explicit Locked(pa_threaded_mainloop* loop) : l(loop) { pa_threaded_mainloop_lock(l); }
    ~Locked() { pa_threaded_mainloop_unlock(l); }
  };

  // Called with the loop locked. Sleeps on the loop's signal, which every state and answer
  // callback gives; the loop's own wait has no time limit, so a timer event on the loop signals
  // once the deadline has passed.
  template <class Pred>
  bool wait_until(std::chrono::steady_clock::time_point deadline, Pred done) {
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(left.count()));
    timed_out_ = false;
    pa_time_event* timer = api->time_new(api, &when, &PulseCapture::on_deadline, this);
    while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
    if (timer) api->time_free(timer);
    return done();
  }

  bool run_op(std::chrono::steady_clock::time_point deadline, pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(op, &PulseCapture::on_operation_state, this);
    bool ok = wait_until(deadline, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_set_state_callback(op, nullptr, nullptr);
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  void wake() { pa_threaded_mainloop_signal(loop_, 0); }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    c->timed_out_ = true;
    c->wake();
  }
  static void on_operation_state(pa_operation*, void* self) { static_cast<PulseCapture*>(self)->wake(); }

  void ended() {
    if (started_ && !stopping_ && !end_reported_.exchange(true) && cb_.on_end) cb_.on_end();
  }

  static void on_context_state(pa_context* c, void* self) {
    auto* p = static_cast<PulseCapture*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) p->ended();
    p->wake();
  }
  static void on_stream_state(pa_stream* s, void* self) {
    auto* p = static_cast<PulseCapture*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) p->ended();
    p->wake();
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* out) {
    if (info && info->default_sink_name) *static_cast<std::string*>(out) = info->default_sink_name;
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* out) {
    if (eol == 0 && info && info->monitor_source_name) *static_cast<std::string*>(out) = info->monitor_source_name;
  }
  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseCapture*>(user);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == null) carries no sound; it is skipped.
      if (data && !self->stopping_ && self->cb_.on_buffer) {
        self->cb_.on_buffer({static_cast<const float*>(data), bytes / sizeof(float), self->channels_});
      }
      pa_stream_drop(s);
    }
  }

  AudioCaptureCallbacks cb_;
  uint32_t channels_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  bool timed_out_ = false;  // under the loop's lock
  std::atomic<bool> stopping_{false};
  std::atomic<bool> end_reported_{false};
};

}  // namespace

std::unique_ptr<AudioCapture> start_capture(const AudioFormat& format, AudioCaptureCallbacks callbacks,
                                            AudioCaptureError* error) {
  auto capture = std::make_unique<PulseCapture>(std::move(callbacks), format.channels);
  if (!capture->start(format, error)) return nullptr;
  return capture;
}

}  // namespace zvr::os::linux_pulse
