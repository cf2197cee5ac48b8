/*
 * Counts running signaling tasks in a watch value: each Token adds one when made and removes one
 * when destroyed. wait_idle waits for the count to reach zero or for a limit to pass.
 */
#include "signaling/signaling_tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zvr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

SignalingTasks::Token::Token(std::shared_ptr<SignalingTasks> tasks) : tasks_(std::move(tasks)) { tasks_->add(1); }

SignalingTasks::Token::~Token() {
  // A moved-from token holds no pointer and so changes nothing.
  if (tasks_) tasks_->add(-1);
}

void SignalingTasks::add(int delta) {
  std::lock_guard g(mutex_);  // keeps read-modify-write whole
  count_.send(count_.borrow() + delta);
}

asio::awaitable<bool> SignalingTasks::wait_idle(std::chrono::milliseconds limit) {
  auto rx = count_.subscribe();
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  while (rx.borrow_and_update() != 0) {
    auto woke = co_await (rx.changed() || deadline.async_wait(asio::use_awaitable));
    // On timeout the answer is the count at that moment, so a last task ending right at the
    // deadline still counts as idle.
    if (woke.index() == 1) co_return rx.borrow() == 0;
  }
  co_return true;
}

}  // namespace zvr
