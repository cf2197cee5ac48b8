// A local media track fed with encoded samples (an H.264 access unit or an Opus frame).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core_error.h"

namespace zvr {

class SampleTrack {
 public:
  virtual ~SampleTrack() = default;
  virtual const std::string& id() const = 0;  // "screen", "foveated", "audio"
  // Queues one encoded sample lasting `duration`. Never blocks for long; fails when the track is closed.
  virtual Result<void> write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) = 0;
  // Called (from any thread) when the remote side asks for a key frame.
  virtual void set_keyframe_request_handler(std::function<void()> handler) = 0;
};

}  // namespace zvr
