/*
 * Tests for four channel kinds on a live Runtime: broadcast (a bounded history per sender that
 * reports lag), watch (a single latest value with a seen flag per receiver), a bounded
 * multi-sender queue, and a oneshot. The fixture's run() spawns an awaitable on the runtime and
 * blocks the test thread on its future, so receives and sends can be awaited from plain test code.
 * Where a test needs a coroutine already suspended, it spawns the coroutine, sleeps briefly so it
 * can reach its wait, and then sends. Closing works the same way for every kind: values already
 * kept can still be read before the end is reported.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime.h"
#include "util/channels.h"

namespace zvr::util {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// The test thread only waits on the future, while the awaitable itself runs on the runtime's
// threads, so blocking in run() does not stall the coroutine it waits for.
class Channels : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }
  Runtime rt{2, 1};
};

// This coroutine timer is used as the rival in a race, so that a receive can be cancelled by
// losing to it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using B = BroadcastResult<int>::Status;

// The capacity is 2. send returns the number of subscribed receivers, which is why the send before
// any subscribe returns 0.
TEST_F(Channels, BroadcastReportsLagAndResumesAtTheOldestKept) {
  std::optional<BroadcastSender<int>> sender;
  sender.emplace(2);
  auto& tx = *sender;
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto rx = tx.subscribe();
  auto late = tx.subscribe();
  // Both rx and late are subscribed, so each of the five sends reports 2. Only the last two
  // values, 4 and 5, are kept.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 2u);

  // rx missed 1, 2 and 3, so it gets Lagged with 3 (5 sent minus 2 kept), and then resumes at the
  // oldest kept value, 4.
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, B::Lagged);
  EXPECT_EQ(r.lagged, 3u);
  for (int expected : {4, 5}) {
    r = rx.try_recv();
    ASSERT_EQ(r.status, B::Value);
    EXPECT_EQ(*r.value, expected);
  }
  EXPECT_EQ(rx.try_recv().status, B::Empty);

  // A receiver subscribed later sees only what follows.
  auto newest = tx.subscribe();
  // newest subscribed after 5 was sent, so 6 is its first value; for rx, 6 is the only unread
  // value.
  tx.send(6);
  EXPECT_EQ(*newest.try_recv().value, 6);

  // Closed only after the last sender is gone and everything kept was read.
  sender.reset();
  // With the sender gone, rx still receives the kept 6, and only then is Closed reported.
  EXPECT_EQ(run(rx.recv()).value, std::optional<int>(6));
  EXPECT_EQ(run(rx.recv()).status, B::Closed);
  // late never read anything, so its first result is still Lagged, even after close, because
  // values were dropped before it could take them.
  EXPECT_EQ(late.try_recv().status, B::Lagged);
}

// Large messages pass through the event bus: once every receiver has taken one, the bus keeps
// no copy of it, whatever its capacity.
TEST_F(Channels, BroadcastKeepsAValueOnlyUntilEveryReceiverHasTakenIt) {
  // A capacity of 512 is far above the three values sent, so any release seen below comes from
  // every receiver having taken the value, not from eviction.
  BroadcastSender<std::shared_ptr<int>> tx(512);
  auto a = tx.subscribe();
  std::optional<BroadcastReceiver<std::shared_ptr<int>>> b(tx.subscribe());
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 3; ++i) {
    auto v = std::make_shared<int>(i);
    sent.push_back(v);
    tx.send(std::move(v));
  }
  // The test's own shared_ptr was moved into send, so a weak_ptr stays alive only while the bus
  // still holds that value.
  auto alive = [&] { return std::count_if(sent.begin(), sent.end(), [](auto& w) { return !w.expired(); }); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**a.try_recv().value, i);
  // a has taken all three values, but b has taken none, so all three are still kept.
  EXPECT_EQ(alive(), 3) << "b has yet to take them";
  EXPECT_EQ(**b->try_recv().value, 0);
  // b's taking of 0 releases it; 1 and 2 are still waiting for b.
  EXPECT_EQ(alive(), 2);
  b.reset();  // a receiver that goes lets go of what it never took
  // Dropping b releases the two values it never took, because a had already taken them.
  EXPECT_EQ(alive(), 0);
  // Later receivers still see everything sent after they came.
  auto c = tx.subscribe();
  // c subscribed after the earlier sends, so 7 is the only value it sees, while a sees 7 after the
  // three it already read.
  tx.send(std::make_shared<int>(7));
  EXPECT_EQ(**a.try_recv().value, 7);
  EXPECT_EQ(**c.try_recv().value, 7);
  EXPECT_EQ(a.try_recv().status, BroadcastResult<std::shared_ptr<int>>::Status::Empty);
}

// recv is spawned and given time to suspend before the send. Because rx subscribed before the
// send, it gets 7 even if the coroutine had not suspended yet.
TEST_F(Channels, BroadcastWakesAWaitingReceiver) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  auto fut = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  tx.send(7);
  auto r = fut.get();
  ASSERT_EQ(r.status, B::Value);
  EXPECT_EQ(*r.value, 7);
}

TEST_F(Channels, WatchReceiverStartsHavingSeenTheCurrentValue) {
  // rx is created together with the initial 1 and has already seen it. The send of 2 therefore
  // marks rx changed.
  auto [tx, rx] = make_watch<int>(1);
  tx.send(2);
  auto fresh = tx.subscribe();
  // A receiver subscribed after the send of 2 starts with 2 already marked as seen.
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(fresh.borrow(), 2);
  EXPECT_TRUE(rx.has_changed());
  // changed() returns true for the unseen 2 and marks it seen, so has_changed() turns false.
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_FALSE(rx.has_changed());

  auto waiting = asio::co_spawn(rt.executor(), fresh.changed(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  tx.send(3);
  EXPECT_TRUE(waiting.get());
  // borrow_and_update both reads 3 and marks it seen, so the later changed() waits only for 4.
  EXPECT_EQ(fresh.borrow_and_update(), 3);

  // After the sender goes: one more true for an unseen value, then false.
  tx.send(4);
  { auto gone = std::move(tx); }
  // 4 was sent before the sender went and was never seen. The first changed() is therefore true,
  // and the next is false because no sender is left.
  EXPECT_TRUE(fresh.sender_closed());
  EXPECT_TRUE(run(fresh.changed()));
  EXPECT_FALSE(run(fresh.changed()));
}

TEST_F(Channels, QueueDrainsAfterTheLastSenderThenEnds) {
  // The capacity of 4 holds all three values, so no send here waits.
  auto [tx, rx] = make_queue<int>(4);
  {
    // Dropping a copied sender does not close the queue, because tx still exists.
    auto tx2 = tx;
    EXPECT_TRUE(run(tx2.send(1)));
  }
  EXPECT_TRUE(run(tx.send(2)));
  EXPECT_EQ(tx.try_send(3), TrySend::Ok);
  { auto gone = std::move(tx); }
  // Everything queued before the last sender went is still delivered in order, and only then does
  // recv return nullopt.
  for (int expected : {1, 2, 3}) EXPECT_EQ(run(rx.recv()), std::optional<int>(expected));
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_F(Channels, BoundedQueueMakesSendersWaitAndLosesNothing) {
  // With a capacity of 2, the producer finishes two sends and then suspends on the third one.
  auto [tx, rx] = make_queue<int>(2);
  std::atomic<int> sent{0};
  auto producer = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
          co_await tx.send(i);
          ++sent;
        }
      },
      asio::use_future);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);  // full: the third send waits
  EXPECT_EQ(tx.try_send(99), TrySend::Full);
  // Each receive frees a slot, so the producer resumes and all ten values arrive in order; none is
  // lost while it waits.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run(rx.recv()), std::optional<int>(i));
  producer.get();
  EXPECT_EQ(sent.load(), 10);

  // Closing the receiver releases a waiting sender with false.
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  // The queue is full again with 1 and 2, so the spawned send(3) must suspend.
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  auto blocked = asio::co_spawn(rt.executor(), tx.send(3), asio::use_future);
  std::this_thread::sleep_for(20ms);
  // Closing the receiver ends the waiting send with false, and later try_send calls report Closed.
  rx.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(4), TrySend::Closed);
  // Values queued before close remain readable through try_recv.
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));  // what was queued can still be read
}

TEST_F(Channels, CancelledReceiveConsumesNothing) {
  auto [tx, rx] = make_queue<int>(4);
  // The queue is empty, so the 20 ms timer wins the race and recv is cancelled, which gives
  // variant index 1.
  auto raced = run([&]() -> asio::awaitable<std::variant<std::optional<int>, std::monostate>> {
    co_return co_await (rx.recv() || sleep_for(20ms));
  }());
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_EQ(tx.try_send(5), TrySend::Ok);
  // The cancelled receive left nothing behind that could take the next value, so 5 reaches the
  // next recv.
  EXPECT_EQ(run(rx.recv()), std::optional<int>(5));
}

TEST_F(Channels, OneShotDeliversOnceOrReportsTheSenderGone) {
  using S = OneShotReceiver<int>::State;
  {
    auto [tx, rx] = make_oneshot<int>();
    // Before any send, try_recv reports Empty rather than Closed.
    EXPECT_EQ(rx.try_recv(), S::Empty);
    auto waiting = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(waiting.get(), std::optional<int>(7));
    // A oneshot accepts only one value, so the second send returns false.
    EXPECT_FALSE(tx.send(8));  // used up
    std::optional<int> out;
    // The delivered 7 can still be read through try_recv after recv has returned it.
    EXPECT_EQ(rx.try_recv(&out), S::Value);
    EXPECT_EQ(out, std::optional<int>(7));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    // With the sender destroyed unsent, try_recv reports Closed and recv returns nullopt.
    EXPECT_EQ(rx.try_recv(), S::Closed);
    EXPECT_EQ(run(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<Unit>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(Unit{}));  // nobody to receive it: not an error, just false
  }
}

}  // namespace
}  // namespace zvr::util
