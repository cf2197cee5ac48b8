#include "runtime.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <mutex>

namespace zvr {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  unsigned n = worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

namespace {
std::mutex g_panic_mutex;
PanicHandler g_panic_handler;
}  // namespace

void set_panic_handler(PanicHandler handler) {
  std::lock_guard g(g_panic_mutex);
  g_panic_handler = std::move(handler);
}

void report_panic(const std::string& task, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // a cancelled task is not a panic
  } catch (...) {
  }
  PanicHandler h;
  {
    std::lock_guard g(g_panic_mutex);
    h = g_panic_handler;
  }
  if (h) {
    h(task, error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task %s ended with an exception: %s\n", task.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "task %s ended with an unknown exception\n", task.c_str());
  }
}

}  // namespace zvr
