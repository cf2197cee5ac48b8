// The desktop program plus commands for end-to-end tests: they publish engine events and end a
// task with an exception, which nothing in the real program can be asked to do.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "app.h"
#include "command_binding.h"
#include "engine.h"
#include "page_events.h"
#include "panic.h"

namespace {

using namespace zvr::desktop::binding;
using zvr::CommandOutcome;

// Publishes `count` log lines "<prefix> <i>" on the engine's bus as fast as it can.
boost::asio::awaitable<CommandOutcome> emit_logs(std::shared_ptr<zvr::CoreEngine> engine, uint32_t count,
                                                 std::string prefix) {
  for (uint32_t i = 0; i < count; ++i) engine->emit(zvr::engine_event::SignalingLog{prefix + " " + std::to_string(i)});
  co_return CommandOutcome::success(count);
}

boost::asio::awaitable<CommandOutcome> emit_status(std::shared_ptr<zvr::CoreEngine> engine, std::string status) {
  engine->emit(zvr::engine_event::SignalingStatus{status});
  co_return CommandOutcome::success();
}

boost::asio::awaitable<CommandOutcome> emit_page_event(std::shared_ptr<zvr::CoreEngine>, std::string event,
                                                       std::string payload) {
  zvr::emit_page_event_json(event, payload);
  co_return CommandOutcome::success();
}

// Calls held until a test releases their key: answers that arrive after the page reloaded.
// test_release answers once every call held under its key has ended.
std::mutex g_held_mutex;
std::set<std::string> g_released;
std::map<std::string, int> g_holding;

template <class Pred>
boost::asio::awaitable<void> until(Pred pred) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!pred()) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<CommandOutcome> hold(std::shared_ptr<zvr::CoreEngine>, std::string key) {
  {
    std::lock_guard g(g_held_mutex);
    ++g_holding[key];
  }
  co_await until([&] {
    std::lock_guard g(g_held_mutex);
    return g_released.count(key) != 0;
  });
  std::lock_guard g(g_held_mutex);
  --g_holding[key];
  co_return CommandOutcome::success(key);
}

boost::asio::awaitable<CommandOutcome> release(std::shared_ptr<zvr::CoreEngine>, std::string key) {
  {
    std::lock_guard g(g_held_mutex);
    g_released.insert(key);
  }
  co_await until([&] {
    std::lock_guard g(g_held_mutex);
    return g_holding[key] == 0;
  });
  co_return CommandOutcome::success();
}

[[gnu::noinline]] void fail_deep_inside() { throw std::runtime_error("provoked by a test"); }

boost::asio::awaitable<CommandOutcome> panic(std::shared_ptr<zvr::CoreEngine>) {
  fail_deep_inside();
  co_return CommandOutcome::success();
}

const zvr::desktop::CommandRow kTestCommands[] = {
    {"test_emit_logs", task<&emit_logs, U32<"count">, Text<"prefix">>},
    {"test_emit_status", task<&emit_status, Text<"status">>},
    {"test_emit_page_event", task<&emit_page_event, Text<"event">, Text<"payload">>},
    {"test_panic", task<&panic>},
    {"test_hold", task<&hold, Text<"key">>},
    {"test_release", task<&release, Text<"key">>},
};

}  // namespace

int main() {
  zvr::desktop::install_panic_reporter();
  return zvr::desktop::run_application(kTestCommands);
}
