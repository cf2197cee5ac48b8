// A runtime and an engine for tests of command bodies, and a way to run one body to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "engine.h"
#include "runtime.h"

namespace zvr::test {

struct SysEngine {
  Runtime runtime{2, 4};
  std::shared_ptr<CoreEngine> engine = CoreEngine::create(runtime.executor(), runtime.blocking_executor());

  // Runs `task` on the runtime and waits for its result (rethrows its exception).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto f = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }
};

}  // namespace zvr::test
