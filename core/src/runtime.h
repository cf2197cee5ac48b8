// The asynchronous runtime: one io_context on a pool of worker threads for tasks, and a separate
// pool for blocking work (capture loops, typing, store calls that may block).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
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

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Stops both pools and joins their threads. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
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
