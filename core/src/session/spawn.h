// Starting session tasks from lambdas: asio keeps the callable (and so its captures) alive for
// the whole task. An invoked coroutine lambda would not: its captures die with the temporary.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

#include "runtime.h"

namespace zvr::session {

template <class Executor, class F>
void spawn_fn(const Executor& ex, F&& f, std::string name) {
  boost::asio::co_spawn(ex, std::forward<F>(f), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_panic(name, e);
  });
}

}  // namespace zvr::session
