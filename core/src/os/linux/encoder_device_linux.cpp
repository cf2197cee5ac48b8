/*
 * Finds the first DRM render node under /dev/dri that this process may both read and write, and
 * counts the CPUs that this process is allowed to run on.
 */
#include "os/encoder_device.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zvr::os {

std::optional<std::string> hardware_encoder_device() {
  // Render nodes (renderD128, renderD129, ...) in name order: the first one this process may open.
  std::vector<std::string> nodes;
  std::error_code ec;
  // With the error_code overload, a missing /dev/dri ends the loop with no nodes instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.push_back(e.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& n : nodes) {
    // access checks the real user's rights. A node that exists but is not granted is skipped, and
    // the next one is tried.
    if (access(n.c_str(), R_OK | W_OK) == 0) return n;
  }
  return std::nullopt;
}

int usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be narrower than the machine, for example under taskset or in a
  // container. hardware_concurrency may return 0, so the result is clamped to at least 1.
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                     : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(n, 1);
}

}  // namespace zvr::os
