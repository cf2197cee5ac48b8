// Runs one awaitable on the runtime's workers and waits for its value on the calling thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include "runtime.h"

namespace zvr::test {

template <class T>
T run(Runtime& rt, asio::awaitable<T> aw) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(aw)); },
                 asio::detached);
  return fut.get();
}

}  // namespace zvr::test
