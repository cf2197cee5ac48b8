// Keeps per-frame debug-log lines from flooding the log file, which is never rotated: the first
// line passes, then at most one per interval.
#pragma once

#include <chrono>

namespace zvr::codec {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  bool allow(Clock::time_point now = Clock::now()) {
    if (used_ && now - last_ < interval_) return false;
    used_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool used_ = false;
};

}  // namespace zvr::codec
