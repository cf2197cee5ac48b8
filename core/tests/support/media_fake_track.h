// A SampleTrack that records what is written to it, for tests of the streamers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/sample_track.h"

namespace zvr::test {

class RecordingTrack : public SampleTrack {
 public:
  struct Sample {
    std::vector<uint8_t> data;
    std::chrono::nanoseconds duration;
    std::chrono::steady_clock::time_point at{};  // when it was written
  };

  explicit RecordingTrack(std::string id) : id_(std::move(id)) {}

  const std::string& id() const override { return id_; }
  Result<void> write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) override {
    std::lock_guard g(mutex_);
    samples_.push_back({std::vector<uint8_t>(data.begin(), data.end()), duration, std::chrono::steady_clock::now()});
    cv_.notify_all();
    return {};
  }
  void set_keyframe_request_handler(std::function<void()> handler) override {
    std::lock_guard g(mutex_);
    keyframe_handler_ = std::move(handler);
  }

  // As the remote side asking for a key frame.
  void request_keyframe() {
    std::function<void()> h;
    {
      std::lock_guard g(mutex_);
      h = keyframe_handler_;
    }
    if (h) h();
  }

  size_t count() const {
    std::lock_guard g(mutex_);
    return samples_.size();
  }
  std::vector<Sample> samples() const {
    std::lock_guard g(mutex_);
    return samples_;
  }
  // Waits until at least n samples were written; false on timeout.
  bool wait_for(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, timeout, [&] { return samples_.size() >= n; });
  }

 private:
  std::string id_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sample> samples_;
  std::function<void()> keyframe_handler_;
};

}  // namespace zvr::test
