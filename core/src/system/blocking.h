// Runs a blocking call on the engine's blocking pool and resumes the awaiting task with its result
// (an exception thrown by the call is rethrown in the task).
//
// g++ 12 destroys a capturing lambda twice when the lambda is a temporary inside a co_await
// expression: always name it first (`auto job = [...] {...}; co_await on_blocking_pool(e, std::move(job));`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "engine.h"

namespace zvr::system {

namespace detail {
// A plain function, not a capturing lambda coroutine: its parameter lives in the coroutine frame.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_in_task(F f) {
  co_return f();
}
}  // namespace detail

// Runs `task` on `blocking` and resumes the caller with its result. A blocking call cannot be
// interrupted, so a cancelled caller (a stop winning an `||`, a task group being cancelled) still
// waits for it. The caller's cancellation is not passed on: it would reach the task only once the
// call returned, and the task would then throw on the pool's thread as it hands back its result,
// which ends the process.
template <class T>
boost::asio::awaitable<T> on_executor_uncancelled(boost::asio::any_io_executor blocking, boost::asio::awaitable<T> task) {
  co_return co_await boost::asio::co_spawn(
      blocking, std::move(task),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(boost::asio::any_io_executor blocking, F f) {
  co_return co_await on_executor_uncancelled(std::move(blocking), detail::call_in_task(std::move(f)));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(const CoreEngine& engine, F f) {
  co_return co_await on_blocking_pool(engine.blocking_executor(), std::move(f));
}

}  // namespace zvr::system
