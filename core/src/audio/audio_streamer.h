// The audio half of a host session: the system's sound as 20 ms Opus frames (48 kHz stereo) on
// the session's "audio" track.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core_error.h"
#include "media/sample_track.h"

struct OpusEncoder;

namespace zvr::audio {

inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kChannels = 2;
inline constexpr size_t kFrameSamples = 1920;  // 960 per channel: 20 ms
inline constexpr size_t kMaxPacketBytes = 4000;
inline constexpr std::chrono::milliseconds kFrameDuration{20};
// An encoded frame this short is silence that need not be sent.
inline constexpr int kMaxUnsentPacketBytes = 2;

// One buffer of 32-bit float samples as a capture delivers it.
struct FloatBuffer {
  const float* data = nullptr;
  size_t count = 0;       // values in this buffer
  uint32_t channels = 0;  // channels in this buffer
};

// -1.0 .. 1.0 to 16 bits: scaled by 32767, clamped, truncated toward zero; NaN gives 0.
int16_t float_to_s16(float s);

// Appends a capture's buffers to `pcm` as interleaved stereo: two or more buffers are planar
// left and right (the shorter one sets the length, further buffers are ignored); one mono buffer
// is duplicated to both sides; one buffer of any other channel count is taken as interleaved.
void append_stereo(std::span<const FloatBuffer> buffers, std::vector<int16_t>& pcm);

// Hands each whole 20 ms frame at the front of `pcm` to `on_frame` (a pointer to kFrameSamples
// interleaved values) and keeps the rest for the next buffer. Returns the number of frames.
template <class OnFrame>
size_t take_frames(std::vector<int16_t>& pcm, OnFrame&& on_frame) {
  size_t used = 0;
  while (pcm.size() - used >= kFrameSamples) {
    on_frame(pcm.data() + used);
    used += kFrameSamples;
  }
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(used));
  return used / kFrameSamples;
}

// Intervals of the capture; tests shorten them.
struct AudioTiming {
  // How often the session's end is checked while the sound source delivers nothing (its output
  // suspended); while it delivers, even silence, its next buffer carries the end.
  std::chrono::milliseconds idle_check{1000};
};

class AudioStreamer : public std::enable_shared_from_this<AudioStreamer> {
 public:
  // The error's message is the text the session reports: "Failed to create Opus encoder: …".
  static Result<std::shared_ptr<AudioStreamer>> create(std::shared_ptr<SampleTrack> track);
  ~AudioStreamer();
  AudioStreamer(const AudioStreamer&) = delete;
  AudioStreamer& operator=(const AudioStreamer&) = delete;

  // Captures, encodes and writes to the track until `session_running` falls or the sound source
  // ends; buffers arriving while `webrtc_active` is false are dropped. Returns within one capture
  // buffer (40 ms, 100 ms while nothing plays) after the session ends, or within
  // `timing.idle_check` when no sound arrives. Fails (the error's message is the text to report)
  // only when the capture cannot start: "Failed to get shareable content: …", "No displays found"
  // (no output device) or "Failed to start stream: …".
  // The sound server is reached on `blocking` (its start may take seconds); the runtime's worker
  // only awaits the outcome.
  boost::asio::awaitable<Result<void>> start(boost::asio::any_io_executor blocking,
                                             std::shared_ptr<std::atomic<bool>> webrtc_active,
                                             std::shared_ptr<std::atomic<bool>> session_running,
                                             AudioTiming timing = {});

  const std::shared_ptr<SampleTrack>& track() const { return track_; }
  // 20 ms frames of exact silence the capture held back from the encoder since the start.
  uint64_t held_back_frames() const { return held_back_values_.load(std::memory_order_relaxed) / kFrameSamples; }

 private:
  AudioStreamer() = default;
  // Encodes one 20 ms frame of interleaved samples and writes it to the track; a keep-alive frame
  // is written even where the encoder would keep silence back.
  void encode_and_send(const int16_t* frame, std::vector<uint8_t>& packet, bool keep_alive = false);

  std::shared_ptr<SampleTrack> track_;
  std::mutex encoder_mutex_;  // held from the encode until the write is done
  OpusEncoder* encoder_ = nullptr;
  // The last frame was exact silence that the encoder kept off the wire: until a buffer with
  // sound arrives, the capture need not hand over more silence.
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> held_back_values_{0};
};

}  // namespace zvr::audio
