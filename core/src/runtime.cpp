/*
 * Runs an io_context on a pool of worker threads, plus a separate thread_pool for blocking work.
 * stop() ends both pools, either with unbounded joins or through a joiner thread that has a
 * deadline. A TaskGroup counts live tokens in a shared counter that each token's deleter
 * decrements. report_panic drops cancellations and sends other exceptions to the installed
 * handler, or to stderr when none is installed.
 */
#include "runtime.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace zvr {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : state_(std::make_unique<State>(blocking_threads == 0 ? 1 : blocking_threads)) {
  // Without the guard, io.run() would return as soon as the queue is empty, and every worker would
  // exit at once.
  state_->work.emplace(asio::make_work_guard(state_->io));
  // Example: 0 requested on a one-core machine, or hardware_concurrency() returning 0, gives 2
  // threads.
  unsigned n = worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) state_->threads.emplace_back([s = state_.get()] { s->io.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  state_->work.reset();
  // Dropping the guard and stopping io makes each worker's run() return. The blocking pool is
  // stopped only after the workers have been joined.
  state_->io.stop();
  for (auto& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  state_->blocking.stop();
  state_->blocking.join();
}

bool Runtime::stop(std::chrono::milliseconds bound) {
  if (stopped_) return true;
  stopped_ = true;
  State* s = state_.get();
  s->work.reset();
  s->io.stop();
  s->blocking.stop();
  // Joined on a thread of its own, so that the wait can give up.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Done is shared, not on the stack, so it outlives this call if the joiner is detached.
  auto done = std::make_shared<Done>();
  std::thread joiner([s, done] {
    for (auto& t : s->threads) {
      if (t.joinable()) t.join();
    }
    s->blocking.join();
    std::lock_guard g(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  if (done->cv.wait_for(lock, bound, [&] { return done->done; })) {
    lock.unlock();
    joiner.join();
    return true;
  }
  lock.unlock();
  joiner.detach();
  (void)state_.release();  // still in use by the threads that did not finish
  return false;
}

struct TaskGroup::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  size_t live = 0;
};

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

TaskGroup::Token TaskGroup::hold() {
  {
    std::lock_guard g(shared_->mutex);
    ++shared_->live;
  }
  Token t;
  auto shared = shared_;
  // The null pointer carries a deleter that runs once, when the last copy of the token dies, and
  // that decrements live. Capturing `shared` keeps the counter alive even after the TaskGroup
  // itself is gone.
  t.hold_ = std::shared_ptr<void>(nullptr, [shared](void*) {
    std::lock_guard g(shared->mutex);
    if (--shared->live == 0) shared->cv.notify_all();
  });
  return t;
}

size_t TaskGroup::live() const {
  std::lock_guard g(shared_->mutex);
  return shared_->live;
}

bool TaskGroup::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock g(shared_->mutex);
  // The predicate guards against spurious wakeups and returns true at once when live is already 0.
  return shared_->cv.wait_for(g, timeout, [&] { return shared_->live == 0; });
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
    // This first rethrow only classifies the exception: a cancellation returns here, and anything
    // else falls through to the handler.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // a cancelled task is not a panic
  } catch (...) {
  }
  PanicHandler h;
  {
    std::lock_guard g(g_panic_mutex);
    // The handler is copied and then called outside the lock, so a handler that calls
    // set_panic_handler does not deadlock on this mutex.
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
