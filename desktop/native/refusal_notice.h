// The terminal line for a controller whose password check was refused, so that the host's owner
// sees someone trying: which controller and why, never what it typed.
//
//   zvr_desktop: controller 123-456-789 refused: wrong password
//   zvr_desktop: controller 123-456-789 limited: too many attempts, retry in 60 s
//
// One controller gets at most one line every `kSpacing`, whatever it sends; and since a stranger
// can rotate IDs, no more than `kMaxRecent` different controllers get one within that time (the
// guard's own counting is untouched by what is shown here).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zvr::desktop {

// A controller's ID as a person reads it: nine digits as XXX-XXX-XXX; anything else keeps only
// letters, digits, '-' and '_' (at most 32 of them), so no control sequence reaches the terminal.
std::string controller_label(std::string_view source);

class RefusalNotices {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpacing{5};
  static constexpr size_t kMaxRecent = 32;

  // The line for the guard's answer `outcome` ("wrong", "refused"; the others are no refusal),
  // with `blocked_ms` until a limited controller is checked again; nothing when this controller
  // had its line less than kSpacing ago. Thread-safe.
  std::optional<std::string> note(std::string_view source, std::string_view outcome, int64_t blocked_ms,
                                  Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_;  // when each controller last had a line
};

}  // namespace zvr::desktop
