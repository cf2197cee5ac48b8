// Capture of the system's sound output (what the speakers play) as 32-bit float samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zvr::os {

struct AudioFormat {
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
};

// Interleaved float samples of one delivered buffer, borrowed for the call.
struct AudioBuffer {
  const float* samples = nullptr;
  size_t sample_count = 0;  // values, all channels together
  uint32_t channels = 0;
};

struct AudioCaptureCallbacks {
  // Each buffer as it arrives, on the capture's own thread; must not block.
  std::function<void(const AudioBuffer&)> on_buffer;
  // Once, when the capture stops by itself (the sound server went away or dropped the stream).
  std::function<void()> on_end;
};

struct AudioCaptureError {
  enum class Kind {
    ServerUnavailable,  // the sound server cannot be reached
    NoOutput,           // it has no output device whose sound could be captured
    StartFailed,        // the capture stream could not be started
  };
  Kind kind;
  std::string text;
};

// A running capture; destroying it stops it and waits until no callback runs any more.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
};

// Starts capturing the default output's sound in `format`. Never waits longer than a few seconds.
// On failure returns null and fills *error.
std::unique_ptr<AudioCapture> start_system_audio_capture(const AudioFormat& format, AudioCaptureCallbacks callbacks,
                                                         AudioCaptureError* error);

}  // namespace zvr::os
