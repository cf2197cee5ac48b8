/*
 * Captures what the default output plays by recording from PulseAudio's monitor source of the
 * default sink. start() runs on the caller's thread: it creates a threaded mainloop, connects, and
 * waits, under one shared 5-second deadline, for the context, the server and sink answers, and the
 * record stream. After that, every callback runs on the loop's thread under its lock. A
 * subscription then counts the sink inputs playing into that sink: with none playing, the stream
 * is corked and a timer delivers silence buffers instead. On a stream or context failure after
 * start, on_end is called once. The destructor takes the loop's lock to detach the callbacks
 * before it tears everything down.
 */
#include "os/linux/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace zvr::os {

std::unique_ptr<AudioCapture> start_system_audio_capture(const AudioFormat& format, AudioCaptureCallbacks callbacks,
                                                         AudioCaptureError* error) {
  return linux_pulse::start_capture(format, std::move(callbacks), error);
}

}  // namespace zvr::os

namespace zvr::os::linux_pulse {

namespace {

// A single deadline covers every wait in start(), not each step separately.
constexpr auto kStartLimit = std::chrono::seconds(5);
// Two 20 ms Opus frames per delivered buffer, roughly: half the wake-ups of one, for 20 ms more
// latency than the frame itself needs.
constexpr pa_usec_t kFragmentUsec = 40 * 1000;
// While nothing plays the record stream is corked, and the capture itself delivers silence at this
// interval: the consumer still sees buffers (its end check, its keep-alives) at a quarter of the
// server's wake-ups, and the output device may suspend.
constexpr pa_usec_t kStandInUsec = 100 * 1000;

class PulseCapture final : public AudioCapture {
 public:
  // Example: 48000 Hz stereo gives 48000 * 2 * 100000 / 1000000 = 9600 floats, which is 100 ms of
  // interleaved silence.
  PulseCapture(AudioCaptureCallbacks cb, const AudioFormat& format)
      : cb_(std::move(cb)),
        channels_(format.channels),
        stand_in_(static_cast<size_t>(format.sample_rate) * format.channels * kStandInUsec / 1000000, 0.0f) {}

  // stopping_ is set first, so a callback already running on the loop thread delivers no more
  // buffers and reports no end. A null loop_ means start failed before anything else was created.
  ~PulseCapture() override {
    stopping_.store(true);
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    stop_stand_in();
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    // The loop is stopped only after the unlock, because stopping waits for the loop thread, and
    // that thread may be waiting for this lock.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Every failure path sets *error, so error must not be null. Whatever was created before the
  // failure is freed by the destructor when start_capture drops the object.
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
    // NOAUTOSPAWN: if no sound server is running, this fails instead of launching one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(AudioCaptureError::Kind::ServerUnavailable, pa_strerror(pa_context_errno(context_)));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return fail(AudioCaptureError::Kind::ServerUnavailable, "pa_threaded_mainloop_start failed");
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The lock is held for the rest of start, so no callback can change state between a check and
    // the wait that follows it. pa_threaded_mainloop_wait releases the lock while it sleeps.
    Locked lock(loop_);

    // The predicate is also true on a failed state, which ends the wait early; the state check
    // that follows tells success from failure.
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
    // on_server_info writes into the local sink string. run_op waits until the operation is
    // finished or cancelled, so nothing writes there after it returns.
    if (!run_op(deadline, pa_context_get_server_info(context_, &PulseCapture::on_server_info, &sink))) {
      return fail(AudioCaptureError::Kind::ServerUnavailable, "the sound server did not answer");
    }
    SinkFound found;
    // A failed sink lookup is not checked separately: it leaves found.monitor empty, which reports
    // "no output device".
    if (!sink.empty()) {
      run_op(deadline, pa_context_get_sink_info_by_name(context_, sink.c_str(), &PulseCapture::on_sink_info, &found));
    }
    const std::string& monitor = found.monitor;
    sink_index_ = found.index;
    if (monitor.empty()) return fail(AudioCaptureError::Kind::NoOutput, "no output device");

    // Interleaved 32-bit little-endian floats; this is why on_read divides the byte count by
    // sizeof(float).
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.sample_rate, static_cast<uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&spec)) return fail(AudioCaptureError::Kind::StartFailed, "invalid sample format");
    stream_ = pa_stream_new(context_, "system sound", &spec, nullptr);
    if (!stream_) return fail(AudioCaptureError::Kind::StartFailed, pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Example: 40 ms at 48000 Hz stereo is 1920 frames of 8 bytes, so 15360 bytes. The other
    // fields are left at -1 for the server to choose.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // ADJUST_LATENCY makes the server size its own buffering after fragsize rather than after its
    // default latency.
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
    // Set before following starts: from here on, an end of the stream or context is reported
    // through on_end rather than returned as a start error.
    started_ = true;
    follow_playback();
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
    // Checks before arming a timer, so an already-true predicate costs no timer event.
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct timeval when;
    // time_new takes a wall-clock timeval, so the remaining steady-clock time is added to the
    // current time of day.
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(left.count()));
    timed_out_ = false;
    pa_time_event* timer = api->time_new(api, &when, &PulseCapture::on_deadline, this);
    while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
    // The timer is freed whether it fired or not, so on_deadline cannot fire during a later wait.
    if (timer) api->time_free(timer);
    return done();
  }

  // Takes over the caller's reference to op. On timeout the operation is cancelled, so its
  // callback never runs into a caller's local variable after return.
  bool run_op(std::chrono::steady_clock::time_point deadline, pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(op, &PulseCapture::on_operation_state, this);
    bool ok = wait_until(deadline, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_set_state_callback(op, nullptr, nullptr);
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // The 0 argument means the signal does not wait for a waiter to accept it.
  void wake() { pa_threaded_mainloop_signal(loop_, 0); }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    c->timed_out_ = true;
    c->wake();
  }
  static void on_operation_state(pa_operation*, void* self) { static_cast<PulseCapture*>(self)->wake(); }

  // Under the loop's lock: the stand-in's silence stops with the capture.
  void ended() {
    following_ = false;
    stop_stand_in();
    // The exchange makes on_end fire at most once, even when both the stream and the context fail.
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
    // A null answer leaves the string empty; start treats an empty sink name as no output device.
    if (info && info->default_sink_name) *static_cast<std::string*>(out) = info->default_sink_name;
  }
  struct SinkFound {
    std::string monitor;
    uint32_t index = PA_INVALID_INDEX;
  };
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* out) {
    // Calls with eol == 0 carry an entry; the final call, with eol set, only marks the end of the
    // list.
    if (eol == 0 && info && info->monitor_source_name) {
      auto* found = static_cast<SinkFound*>(out);
      found->monitor = info->monitor_source_name;
      found->index = info->index;
    }
  }
  // Under the loop's lock. The sink inputs playing into the monitored sink are counted on every
  // change of any sink input; the stream starts uncorked, so nothing is lost before the first count.
  void follow_playback() {
    // The callback is installed before subscribing, so no event arriving after the subscription is
    // missed.
    pa_context_set_subscribe_callback(context_, &PulseCapture::on_sink_input_event, this);
    pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, &PulseCapture::on_subscribed, this);
    if (!op) return stop_following("subscribe");
    pa_operation_unref(op);
    following_ = true;
    count_playing();
  }

  // Without the count the stream stays uncorked: the server's own buffers go on flowing.
  void stop_following(const char* what) {
    // With following_ false, count_playing does nothing from now on, and the stream is uncorked
    // for good.
    following_ = false;
    count_again_ = false;
    if (!failure_said_) {
      failure_said_ = true;
      std::fprintf(stderr, "[Audio] following playback failed (%s: %s): sound is captured without pause\n", what,
                   pa_strerror(pa_context_errno(context_)));
    }
    set_corked(false);
  }

  void count_playing() {
    if (!following_) return;
    // Only one list operation runs at a time. An event that arrives during a count asks for one
    // more count once the current one ends.
    if (counting_) {
      count_again_ = true;  // this count may miss the change: another follows it
      return;
    }
    // Reset before the list starts; on_sink_input adds one for each uncorked input on the
    // monitored sink.
    playing_ = 0;
    pa_operation* op = pa_context_get_sink_input_info_list(context_, &PulseCapture::on_sink_input, this);
    if (!op) return stop_following("sink inputs");
    pa_operation_unref(op);
    counting_ = true;
  }

  void set_corked(bool cork) {
    // Does nothing when the state would not change, or when the stream is not ready, such as
    // before start or after a failure.
    if (cork == corked_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    pa_operation* op = pa_stream_cork(stream_, cork ? 1 : 0, &PulseCapture::on_cork_done, this);
    if (!op) {
      if (cork) return stop_following("cork");
    } else {
      pa_operation_unref(op);
    }
    corked_ = cork;
    if (cork) {
      start_stand_in();
    } else {
      stop_stand_in();
    }
  }

  void start_stand_in() {
    if (stand_in_timer_) return;
    // pa_context_rttime_new takes a time on the monotonic real-time clock, the same clock as
    // pa_rtclock_now.
    stand_in_due_ = pa_rtclock_now() + kStandInUsec;
    stand_in_timer_ = pa_context_rttime_new(context_, stand_in_due_, &PulseCapture::on_stand_in, this);
  }

  void stop_stand_in() {
    if (!stand_in_timer_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    // Freed through the loop's API; the pointer is cleared so that start_stand_in can arm a new
    // timer.
    api->time_free(stand_in_timer_);
    stand_in_timer_ = nullptr;
  }

  static void on_subscribed(pa_context*, int success, void* self) {
    if (!success) static_cast<PulseCapture*>(self)->stop_following("subscribe");
  }
  static void on_sink_input_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      static_cast<PulseCapture*>(self)->count_playing();
    }
  }
  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* p = static_cast<PulseCapture*>(self);
    // eol < 0 means the list query failed.
    if (eol < 0) {
      p->counting_ = false;
      return p->stop_following("sink inputs");
    }
    if (eol == 0) {
      // Corked inputs, and inputs playing into another sink, do not count as playing.
      if (info && info->sink == p->sink_index_ && !info->corked) ++p->playing_;
      return;
    }
    p->counting_ = false;
    if (!p->following_) return;
    // The count that just ended may predate a change, so the stream is left as it is until a fresh
    // count ends.
    if (p->count_again_) {
      p->count_again_ = false;
      return p->count_playing();
    }
    // Corks when no input plays and uncorks otherwise.
    p->set_corked(p->playing_ == 0);
  }
  static void on_cork_done(pa_stream*, int success, void* self) {
    if (!success) static_cast<PulseCapture*>(self)->stop_following("cork");
  }
  // Exact silence, as the server would deliver it from a monitor with nothing playing.
  static void on_stand_in(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
    auto* p = static_cast<PulseCapture*>(self);
    if (!p->stopping_ && p->cb_.on_buffer) p->cb_.on_buffer({p->stand_in_.data(), p->stand_in_.size(), p->channels_});
    pa_usec_t now = pa_rtclock_now();
    p->stand_in_due_ += kStandInUsec;
    // Example: due was 100 ms and the callback runs at 350 ms. The next due, 200 ms, has already
    // passed, so it becomes 450 ms instead of firing twice at once.
    if (p->stand_in_due_ < now) p->stand_in_due_ = now + kStandInUsec;  // fell behind: no burst to catch up
    pa_context_rttime_restart(p->context_, e, p->stand_in_due_);
  }

  // Reads until the stream holds nothing more. Each peek that returns data is paired with a drop,
  // holes included.
  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseCapture*>(user);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // A zero-byte peek leaves nothing to drop, so the loop ends here.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == null) carries no sound; it is skipped.
      if (data && !self->stopping_ && self->cb_.on_buffer) {
        // The count passed on is the number of floats across all channels, not the number of
        // frames.
        self->cb_.on_buffer({static_cast<const float*>(data), bytes / sizeof(float), self->channels_});
      }
      pa_stream_drop(s);
    }
  }

  AudioCaptureCallbacks cb_;
  // Passed with each buffer so that the consumer can split the interleaved samples.
  uint32_t channels_;
  const std::vector<float> stand_in_;  // one stand-in buffer of silence
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  bool timed_out_ = false;  // under the loop's lock
  // The following of playback, all under the loop's lock.
  uint32_t sink_index_ = PA_INVALID_INDEX;
  bool following_ = false;
  bool failure_said_ = false;  // once on stderr
  bool counting_ = false;
  bool count_again_ = false;
  uint32_t playing_ = 0;
  // The cork state last requested, which is not necessarily confirmed; on_cork_done handles a
  // refusal.
  bool corked_ = false;
  pa_time_event* stand_in_timer_ = nullptr;
  // The due time on the monotonic real-time clock, in microseconds.
  pa_usec_t stand_in_due_ = 0;
  // Atomic because the destructor sets it on the owner's thread while callbacks read it on the
  // loop's thread.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> end_reported_{false};
};

}  // namespace

std::unique_ptr<AudioCapture> start_capture(const AudioFormat& format, AudioCaptureCallbacks callbacks,
                                            AudioCaptureError* error) {
  auto capture = std::make_unique<PulseCapture>(std::move(callbacks), format);
  // Returns null on failure. The unique_ptr then destroys the partly started capture, and the
  // destructor frees whatever start had created.
  if (!capture->start(format, error)) return nullptr;
  return capture;
}

}  // namespace zvr::os::linux_pulse
