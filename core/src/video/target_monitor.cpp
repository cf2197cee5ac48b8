#include "video/target_monitor.h"

#include <algorithm>
#include <mutex>

namespace zvr::video {

namespace {

// The four values change together: a reader must never see one monitor's origin with another's size.
std::mutex g_mutex;
std::optional<MonitorRect> g_target;

}  // namespace

const os::MonitorInfo* select_monitor(const std::vector<os::MonitorInfo>& monitors, uint32_t index) {
  if (monitors.empty()) return nullptr;
  return &monitors[std::min<size_t>(index, monitors.size() - 1)];
}

void publish_target_monitor(const os::MonitorInfo& m) {
  std::lock_guard g(g_mutex);
  g_target = MonitorRect{m.x, m.y, m.width, m.height};
}

std::optional<MonitorRect> target_monitor() {
  std::lock_guard g(g_mutex);
  return g_target;
}

void clear_target_monitor() {
  std::lock_guard g(g_mutex);
  g_target.reset();
}

}  // namespace zvr::video
