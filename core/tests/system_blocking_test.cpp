// A task awaiting a blocking call is cancelled while the call runs, as the tasks still under way
// are when the program quits: the call's result must come back without ending the process.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "runtime.h"
#include "system/blocking.h"

namespace zvr::system {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(BlockingPool, ACallerCancelledDuringTheCallGetsItsResultAndThePoolGoesOn) {
  // Two pool threads: the call holds one, so what reaches the pool after it runs in order.
  Runtime rt{2, 2};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> call_started;
  auto job = [&call_started, released] {
    call_started.set_value();
    released.wait();
    return 42;
  };
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(rt.executor(), on_blocking_pool(rt.blocking_executor(), std::move(job)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  call_started.get_future().wait();

  // The cancellation, and then a marker behind whatever it sends on to the pool.
  std::promise<void> passed_on;
  asio::post(rt.executor(), [&] {
    cancel.emit(asio::cancellation_type::terminal);
    asio::post(rt.blocking_executor(), [&] { passed_on.set_value(); });
  });
  passed_on.get_future().wait();
  release.set_value();

  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 42);
  auto more = [] { return 7; };
  auto again = asio::co_spawn(rt.executor(), on_blocking_pool(rt.blocking_executor(), std::move(more)), asio::use_future);
  EXPECT_EQ(again.get(), 7);
  rt.stop();
}

}  // namespace
}  // namespace zvr::system
