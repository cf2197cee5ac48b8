#include "refusal_notice.h"

#include <algorithm>

namespace zvr::desktop {

std::string controller_label(std::string_view source) {
  if (source.size() == 9 && std::all_of(source.begin(), source.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::string out(source.substr(0, 3));
    out.append("-").append(source.substr(3, 3)).append("-").append(source.substr(6));
    return out;
  }
  std::string out;
  for (char c : source) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!plain) continue;
    if (out.size() == 32) break;
    out.push_back(c);
  }
  return out.empty() ? "(no ID)" : out;
}

std::optional<std::string> RefusalNotices::note(std::string_view source, std::string_view outcome,
                                                int64_t blocked_ms, Clock::time_point now) {
  std::string why;
  if (outcome == "wrong") {
    why = "refused: wrong password";
  } else if (outcome == "refused") {
    // Whole seconds, rounded up and at least one, as the controller is told.
    const int64_t seconds = std::max<int64_t>(1, (std::max<int64_t>(blocked_ms, 0) + 999) / 1000);
    why = "limited: too many attempts, retry in " + std::to_string(seconds) + " s";
  } else {
    return std::nullopt;
  }
  const std::string label = controller_label(source);
  std::lock_guard g(mutex_);
  if (auto it = last_.find(label); it != last_.end() && now - it->second < kSpacing) return std::nullopt;
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kSpacing; });
  if (last_.size() >= kMaxRecent) return std::nullopt;
  last_[label] = now;
  return "zvr_desktop: controller " + label + " " + why;
}

}  // namespace zvr::desktop
