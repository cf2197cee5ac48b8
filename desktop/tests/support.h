// Small helpers shared by the desktop tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "command.h"
#include "dispatcher.h"

namespace zvr::desktop::test {

// Dispatches one call and waits for its answer (nullopt: the command is unknown).
inline std::optional<CommandOutcome> call(Dispatcher& d, const std::string& command, std::string args,
                                          bool* answered_inline = nullptr) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<CommandOutcome> out;
  bool returned = false;
  bool taken = d.dispatch(command, std::move(args), [&](CommandOutcome o) {
    std::lock_guard g(m);
    // Written under the lock, so answered_inline is true only when the callback runs before
    // dispatch returns and sets returned.
    if (answered_inline) *answered_inline = !returned;
    out = std::move(o);
    cv.notify_all();
  });
  {
    std::lock_guard g(m);
    returned = true;
  }
  // A command not taken is given up at once rather than waited on for the full timeout.
  if (!taken) return std::nullopt;
  std::unique_lock lock(m);
  // If no answer comes within 20 seconds, out is still empty, so a hung command also yields
  // nullopt.
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return out.has_value(); });
  return out;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // pred is checked every 2 ms, and once more before giving up, so a limit of zero still tries it
  // once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zvr::desktop::test
