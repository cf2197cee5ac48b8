/*
 * Records a CoreEngine's event stream into a shared, mutex-guarded list. A collecting coroutine
 * runs on its own strand of the engine's executor, and the test thread blocks on a condition
 * variable until a matching event appears. The list and the task are held by shared_ptr, so the
 * coroutine and its completion handler keep them alive past the EventLog. Each EventLog keeps a
 * private cursor, so successive waits consume events in order and never return the same one twice.
 */
#include "support/signaling_events.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "runtime.h"

namespace zvr::test {

struct EventLog::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<SeenEvent> events;
};

namespace {

boost::asio::awaitable<void> collect(std::shared_ptr<EventLog::State> state, util::BroadcastReceiver<EngineEvent> rx) {
  for (;;) {
    auto r = co_await rx.recv();
    using S = util::BroadcastResult<EngineEvent>::Status;
    if (r.status == S::Closed) co_return;
    // Any status other than Value or Closed is skipped and reading continues.
    if (r.status != S::Value) continue;
    std::lock_guard g(state->mutex);
    state->events.push_back({std::move(*r.value), std::chrono::steady_clock::now()});
    state->cv.notify_all();
  }
}

}  // namespace

struct EventLog::Task {
  explicit Task(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal cancel;
  std::promise<void> done;
};

EventLog::EventLog(CoreEngine& engine)
    : state_(std::make_shared<State>()),
      task_(std::make_shared<Task>(engine.executor())) {
  // The completion handler sets the promise whether the coroutine ended by closure, cancellation
  // or exception; the destructor waits on that promise.
  boost::asio::co_spawn(task_->strand, collect(state_, engine.subscribe_events()),
                        boost::asio::bind_cancellation_slot(task_->cancel.slot(),
                                                            [t = task_](std::exception_ptr) { t->done.set_value(); }));
}

EventLog::~EventLog() {
  auto finished = task_->done.get_future();
  // The future is taken before cancelling so the wait cannot miss completion, and the signal is
  // emitted on the strand the coroutine runs on, so it is never touched from two threads at once.
  boost::asio::post(task_->strand, [t = task_] { t->cancel.emit(boost::asio::cancellation_type::terminal); });
  finished.wait_for(std::chrono::seconds(5));
}

std::optional<SeenEvent> EventLog::wait_for(const std::function<bool(const EngineEvent&)>& match,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; cursor_ < state_->events.size(); ++cursor_) {
      // The post-increment returns the match and moves the cursor past it in one step.
      if (match(state_->events[cursor_].event)) return state_->events[cursor_++];
    }
    // After any wake-up, timed out or not, the scan runs again; nullopt is returned only once the
    // deadline has passed and no unscanned events remain.
    if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout && cursor_ == state_->events.size())
      return std::nullopt;
  }
}

std::optional<SeenEvent> EventLog::wait_log(const std::string& prefix, std::chrono::milliseconds timeout) {
  return wait_for([&](const EngineEvent& e) { return is_log(e, prefix); }, timeout);
}

std::optional<SeenEvent> EventLog::wait_status(const std::string& status, std::chrono::milliseconds timeout) {
  return wait_for([&](const EngineEvent& e) { return is_status(e, status); }, timeout);
}

std::vector<SeenEvent> EventLog::all() const {
  std::lock_guard g(state_->mutex);
  return state_->events;
}

bool is_log(const EngineEvent& e, const std::string& prefix) {
  auto* l = std::get_if<engine_event::SignalingLog>(&e);
  return l && l->line.rfind(prefix, 0) == 0;
}

bool is_status(const EngineEvent& e, const std::string& status) {
  auto* s = std::get_if<engine_event::SignalingStatus>(&e);
  return s && s->status == status;
}

std::string describe(const std::vector<SeenEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (auto* l = std::get_if<engine_event::SignalingLog>(&e.event)) out += "log: " + l->line + "\n";
    else if (auto* s = std::get_if<engine_event::SignalingStatus>(&e.event)) out += "status: " + s->status + "\n";
    else out += "event #" + std::to_string(e.event.index()) + "\n";
  }
  return out;
}

}  // namespace zvr::test
