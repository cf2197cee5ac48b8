// Collects a CoreEngine's events from the moment of construction so a test can wait for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"

namespace zvr::test {

struct SeenEvent {
  EngineEvent event;
  std::chrono::steady_clock::time_point at;
};

class EventLog {
 public:
  explicit EventLog(CoreEngine& engine);
  // Ends the collecting task and waits for it, so no task is left waiting on the bus.
  ~EventLog();
  EventLog(const EventLog&) = delete;

  // The first event after the cursor that matches; the cursor moves past it. nullopt on timeout.
  std::optional<SeenEvent> wait_for(const std::function<bool(const EngineEvent&)>& match,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<SeenEvent> wait_log(const std::string& prefix,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<SeenEvent> wait_status(const std::string& status,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<SeenEvent> all() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Task;
  std::shared_ptr<Task> task_;
  size_t cursor_ = 0;
};

bool is_log(const EngineEvent& e, const std::string& prefix);
bool is_status(const EngineEvent& e, const std::string& status);
// Log lines and status texts as one readable list, for failure messages.
std::string describe(const std::vector<SeenEvent>& events);

}  // namespace zvr::test
