// The asynchronous runtime: one io_context on a pool of worker threads for tasks, and a separate
// pool for blocking work (capture loops, typing, store calls that may block).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zvr {

namespace asio = boost::asio;

class Runtime {
 public:
  // 0 worker threads means one per core (at least two).
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return state_->io.get_executor(); }
  asio::any_io_executor blocking_executor() { return state_->blocking.get_executor(); }

  // Stops both pools and joins their threads. Idempotent.
  void stop();
  // The same, waiting at most `bound` for the threads to finish what they run. On timeout the
  // threads are left to the process's exit (the runtime's state is deliberately not freed, so
  // nothing is destroyed under them) and false is returned.
  bool stop(std::chrono::milliseconds bound);

 private:
  struct State {
    explicit State(unsigned blocking_threads) : blocking(blocking_threads) {}
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    asio::thread_pool blocking;
  };
  std::unique_ptr<State> state_;
  bool stopped_ = false;
};

// Counts tasks that must have ended before the runtime may stop (a session's loops, the tasks
// that close connections). A task holds a Token as long as it runs.
class TaskGroup {
 public:
  class Token {
   public:
    Token() = default;

   private:
    friend class TaskGroup;
    std::shared_ptr<void> hold_;
  };

  TaskGroup();
  Token hold();
  size_t live() const;
  // Blocks the calling thread, never a runtime worker, until no token is held; false when
  // `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// What happens when a task ends with an exception: the desktop program installs its panic
// reporter here. The default prints to stderr. The process goes on either way.
using PanicHandler = std::function<void(const std::string& task, std::exception_ptr)>;
void set_panic_handler(PanicHandler handler);
void report_panic(const std::string& task, std::exception_ptr error);

// Starts a detached task; an escaping exception (other than cancellation) goes to the panic handler.
template <class Executor>
void spawn_task(const Executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_panic(name, e);
  });
}

}  // namespace zvr
