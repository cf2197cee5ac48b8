#include "audio/audio_streamer.h"

#include <opus/opus.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <variant>

#include "debug_log.h"
#include "os/audio_source.h"
#include "util/channels.h"

namespace zvr::audio {

namespace asio = boost::asio;

namespace {

constexpr size_t kQueueCapacity = 100;  // buffers between the capture thread and the encoder

// What the capture thread hands over: one buffer, or the news that the capture ended.
struct Delivery {
  std::vector<float> samples;
  uint32_t channels = 0;
  bool ended = false;
  bool session_over = false;  // the capture saw the session's end
  bool after_gap = false;   // buffers of silence were held back before this one
  bool keep_alive = false;  // no samples: 400 ms of silence were held back, one silent frame is sent
};

// While silence is held back, one frame of it is sent every 400 ms (as the encoder's own
// discontinuous transmission does): the controller's track stays live and its decoder fed.
constexpr size_t kKeepAliveValues = 20 * kFrameSamples;

bool all_zero(const float* s, size_t n) {
  return std::all_of(s, s + n, [](float v) { return v == 0.0f; });
}

bool all_zero(const int16_t* s, size_t n) {
  return std::all_of(s, s + n, [](int16_t v) { return v == 0; });
}

// Sample buffers go back and forth between the capture thread and the encoder: once the queue
// has been through one round, no delivery allocates.
class BufferPool {
 public:
  std::vector<float> take() {
    std::lock_guard g(mutex_);
    if (free_.empty()) return {};
    std::vector<float> v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void give_back(std::vector<float> v) {
    std::lock_guard g(mutex_);
    if (free_.size() < kQueueCapacity + 2) free_.push_back(std::move(v));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<float>> free_;
};

struct StartOutcome {
  std::shared_ptr<os::AudioCapture> capture;
  os::AudioCaptureError error{};
};

}  // namespace

int16_t float_to_s16(float s) {
  if (std::isnan(s)) return 0;
  float v = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(std::trunc(v));
}

void append_stereo(std::span<const FloatBuffer> buffers, std::vector<int16_t>& pcm) {
  auto count = [](const FloatBuffer& b) { return b.data ? b.count : size_t{0}; };
  if (buffers.size() >= 2) {
    const FloatBuffer& l = buffers[0];
    const FloatBuffer& r = buffers[1];
    size_t n = std::min(count(l), count(r));
    for (size_t i = 0; i < n; ++i) {
      pcm.push_back(float_to_s16(l.data[i]));
      pcm.push_back(float_to_s16(r.data[i]));
    }
  } else if (buffers.size() == 1) {
    const FloatBuffer& b = buffers[0];
    size_t n = count(b);
    for (size_t i = 0; i < n; ++i) {
      int16_t v = float_to_s16(b.data[i]);
      pcm.push_back(v);
      if (b.channels == 1) pcm.push_back(v);
    }
  }
}

Result<std::shared_ptr<AudioStreamer>> AudioStreamer::create(std::shared_ptr<SampleTrack> track) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
  if (!enc || err != OPUS_OK) {
    if (enc) opus_encoder_destroy(enc);
    return CoreError::system("Failed to create Opus encoder: " + std::string(opus_strerror(err)) + " (" +
                             std::to_string(err) + ")");
  }
  // Silence is sent as a short frame every 400 ms; the controller's decoder fills the gaps with
  // comfort noise. An idle desktop's sound then costs a few packets a second instead of fifty.
  if (int r = opus_encoder_ctl(enc, OPUS_SET_DTX(1)); r != OPUS_OK) {
    opus_encoder_destroy(enc);
    return CoreError::system("Failed to create Opus encoder: " + std::string(opus_strerror(r)) + " (" +
                             std::to_string(r) + ")");
  }
  std::shared_ptr<AudioStreamer> s(new AudioStreamer());
  s->track_ = std::move(track);
  s->encoder_ = enc;
  return s;
}

AudioStreamer::~AudioStreamer() {
  if (encoder_) opus_encoder_destroy(encoder_);
}

void AudioStreamer::encode_and_send(const int16_t* frame, std::vector<uint8_t>& packet, bool keep_alive) {
  std::lock_guard lock(encoder_mutex_);
  // A frame of silence to be sent: the encoder, seeing one frame in 400 ms, would keep it back.
  if (keep_alive) (void)opus_encoder_ctl(encoder_, OPUS_SET_DTX(0));
  opus_int32 n = opus_encode(encoder_, frame, static_cast<int>(kFrameSamples / kChannels), packet.data(),
                             static_cast<opus_int32>(packet.size()));
  if (keep_alive) (void)opus_encoder_ctl(encoder_, OPUS_SET_DTX(1));
  if (n < 0) return;  // this frame is lost; the next one goes on
  silent_.store((n <= kMaxUnsentPacketBytes || keep_alive) && all_zero(frame, kFrameSamples),
                std::memory_order_release);
  // Two bytes or less: a frame of the silence the encoder keeps off the wire. The track stamps
  // each packet with the time it is written, so the next sound plays at once and in time.
  if (n <= kMaxUnsentPacketBytes) return;
  if (track_) (void)track_->write_sample(std::span<const uint8_t>(packet.data(), size_t(n)), kFrameDuration);
}

asio::awaitable<Result<void>> AudioStreamer::start(asio::any_io_executor blocking,
                                                   std::shared_ptr<std::atomic<bool>> webrtc_active,
                                                   std::shared_ptr<std::atomic<bool>> session_running,
                                                   AudioTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  std::printf("[Audio] Starting Linux audio capture via PulseAudio...\n");
  std::fflush(stdout);

  auto [tx, rx] = util::make_queue<Delivery>(kQueueCapacity);
  auto pool = std::make_shared<BufferPool>();
  os::AudioCaptureCallbacks callbacks;
  silent_.store(false, std::memory_order_relaxed);
  auto self = shared_from_this();
  bool gap = false;
  size_t since_keep_alive = 0;
  // Once the encoder sends nothing for silence, buffers of exact digital silence are held back
  // here: the encoder is not woken fifty times a second to produce nothing.
  // The capture delivers a buffer every fragment (every 100 ms while nothing plays), silence
  // included: it carries the session's end to the loop below, which then needs no timer of its
  // own while sound flows.
  callbacks.on_buffer = [tx, pool, self, gap, since_keep_alive, session_running,
                         over = false](const os::AudioBuffer& b) mutable {
    if (over) return;
    if (!session_running->load(std::memory_order_acquire)) {
      over = true;
      tx.try_send(Delivery{{}, 0, false, true});
      return;
    }
    if (self->silent_.load(std::memory_order_acquire) && all_zero(b.samples, b.sample_count)) {
      self->held_back_values_.fetch_add(b.sample_count, std::memory_order_relaxed);
      gap = true;
      since_keep_alive += b.sample_count;
      if (since_keep_alive >= kKeepAliveValues) {
        since_keep_alive = 0;
        tx.try_send(Delivery{{}, b.channels, false, false, true, true});
      }
      return;
    }
    since_keep_alive = 0;
    std::vector<float> samples = pool->take();
    samples.assign(b.samples, b.samples + b.sample_count);
    // Full: the encoder fell behind by two seconds; dropping keeps the capture thread unblocked.
    tx.try_send(Delivery{std::move(samples), b.channels, false, false, gap});
    gap = false;
  };
  callbacks.on_end = [tx]() mutable { tx.try_send(Delivery{{}, 0, true}); };

  // Reaching the sound server blocks for up to its start limit: never on a runtime worker.
  auto [started_tx, started_rx] = util::make_oneshot<StartOutcome>();
  asio::post(blocking, [callbacks = std::move(callbacks), started_tx = std::move(started_tx)]() mutable {
    StartOutcome out;
    out.capture = os::start_system_audio_capture({kSampleRate, kChannels}, std::move(callbacks), &out.error);
    started_tx.send(std::move(out));
  });
  auto started = co_await started_rx.recv();
  if (!started) co_return CoreError::system("Failed to start stream: the start was abandoned");
  std::shared_ptr<os::AudioCapture> capture = std::move(started->capture);
  if (!capture) {
    const auto& error = started->error;
    switch (error.kind) {
      case os::AudioCaptureError::Kind::ServerUnavailable:
        co_return CoreError::system("Failed to get shareable content: " + error.text);
      case os::AudioCaptureError::Kind::NoOutput:
        co_return CoreError::system("No displays found");
      case os::AudioCaptureError::Kind::StartFailed:
        co_return CoreError::system("Failed to start stream: " + error.text);
    }
    co_return CoreError::system("Failed to start stream: " + error.text);
  }
  std::printf("[Audio] Linux audio capture loop started.\n");
  std::fflush(stdout);

  std::vector<int16_t> pcm;
  pcm.reserve(4096);
  std::vector<uint8_t> packet(kMaxPacketBytes);
  uint64_t sample_count = 0;
  bool format_logged = false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);

  for (;;) {
    timer.expires_after(timing.idle_check);
    auto next = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    if (next.index() == 1) {  // nothing arrived: still the session's end must be noticed
      if (!session_running->load(std::memory_order_acquire)) {
        std::printf("[Audio] session 已結束，音訊擷取迴圈退出\n");
        break;
      }
      continue;
    }
    auto& delivery = std::get<0>(next);
    if (!delivery || delivery->ended) break;
    if (delivery->session_over || !session_running->load(std::memory_order_acquire)) {
      std::printf("[Audio] session 已結束，音訊擷取迴圈退出\n");
      break;
    }
    ++sample_count;
    bool active = webrtc_active->load(std::memory_order_acquire);
    if (sample_count % 100 == 1) {
      log_to_file("AUDIO", "Linux audio sample_count=" + std::to_string(sample_count) +
                               " active=" + (active ? "true" : "false") + " pcm_buf=" + std::to_string(pcm.size()));
    }
    if (!active) {
      pool->give_back(std::move(delivery->samples));
      continue;
    }
    // The sound after a gap starts a frame of its own. The part frame left before the gap goes out
    // padded with the silence that followed it, unless it is silence itself.
    if (delivery->after_gap && !pcm.empty()) {
      if (std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return v != 0; })) {
        pcm.resize(kFrameSamples, 0);
        encode_and_send(pcm.data(), packet);
      }
      pcm.clear();
    }
    if (delivery->keep_alive) {
      static constexpr int16_t kSilence[kFrameSamples] = {};
      encode_and_send(kSilence, packet, /*keep_alive=*/true);
      continue;
    }
    FloatBuffer buffer{delivery->samples.data(), delivery->samples.size(), delivery->channels};
    if (!format_logged) {
      format_logged = true;
      std::printf("[Audio] PulseAudio format: num_buffers=1 buf0_bytes=%zu buf0_channels=%u\n", buffer.count * sizeof(float),
                  buffer.channels);
    }
    append_stereo(std::span<const FloatBuffer>(&buffer, 1), pcm);
    pool->give_back(std::move(delivery->samples));
    take_frames(pcm, [&](const int16_t* frame) { encode_and_send(frame, packet); });
  }
  capture.reset();
  std::printf("[Audio] PulseAudio stream ended, exiting audio loop.\n");
  std::fflush(stdout);
  co_return Result<void>{};
}

}  // namespace zvr::audio
