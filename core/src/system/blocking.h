// Runs a blocking call on the engine's blocking pool and resumes the awaiting task with its result
// (an exception thrown by the call is rethrown in the task).
//
// g++ 12 destroys a capturing lambda twice when the lambda is a temporary inside a co_await
// expression: always name it first (`auto job = [...] {...}; co_await on_blocking_pool(e, std::move(job));`).
#pragma once

#include <boost/asio/awaitable.hpp>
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

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(const CoreEngine& engine, F f) {
  co_return co_await boost::asio::co_spawn(engine.blocking_executor(), detail::call_in_task(std::move(f)),
                                           boost::asio::use_awaitable);
}

}  // namespace zvr::system
