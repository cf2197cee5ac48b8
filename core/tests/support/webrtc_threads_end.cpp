#include "support/webrtc_threads_end.h"

#include <gst/gst.h>

#include <chrono>
#include <thread>

#include "support/process_resources.h"

namespace zvr::test {

void end_webrtc_threads() {
  if (!gst_is_initialized()) return;
  gst_task_cleanup_all();
  g_thread_pool_set_max_unused_threads(0);
  g_thread_pool_stop_unused_threads();
  // The stopped threads end on their own: no event tells when, so watch the count settle.
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 5s;
  size_t last = process_resources().threads;
  auto settled_since = std::chrono::steady_clock::now();
  while (last > 1 && std::chrono::steady_clock::now() < end &&
         std::chrono::steady_clock::now() - settled_since < 500ms) {
    std::this_thread::sleep_for(10ms);  // polling /proc: there is nothing to wait on
    size_t now = process_resources().threads;
    if (now != last) settled_since = std::chrono::steady_clock::now();
    last = now;
  }
}

}  // namespace zvr::test
