// The batching rule of the data channels' protocol clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os/sctp_timer.h"

namespace zvr::os {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Call {
  int64_t now;
  int64_t wake;
};

// A thread that wakes when told and calls again at once, as the protocol clock's loop does.
TEST(SctpTimerBatching, WakesOncePerBatchAndKeepsRealTime) {
  const std::vector<Call> calls = {
      {1000 * kMs, 1050 * kMs},  // first tick: wait for the whole batch
      {1050 * kMs, 1050 * kMs},  // then the owed ticks at once
      {1050 * kMs, 1050 * kMs}, {1050 * kMs, 1050 * kMs}, {1050 * kMs, 1050 * kMs},
      {1050 * kMs, 1100 * kMs},  // caught up: the next batch
      {1103 * kMs, 1103 * kMs},  // woke late: still owed, no extra sleep
      {1103 * kMs, 1103 * kMs}, {1103 * kMs, 1103 * kMs}, {1103 * kMs, 1103 * kMs},
      {1103 * kMs, 1150 * kMs},
  };
  int64_t due = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(next_sctp_timer_wake(calls[i].now, due, 10 * kMs, 50 * kMs, 500 * kMs), calls[i].wake) << "call " << i;
    // The clock's time (one tick per call) never runs ahead of the time it returns at, nor lags it by a batch.
    const int64_t returned_at = std::max(calls[i].now, calls[i].wake);
    EXPECT_LE(due, returned_at) << "call " << i;
    EXPECT_LT(returned_at - due, 50 * kMs) << "call " << i;
  }
}

TEST(SctpTimerBatching, AStallIsNotCaughtUpInABurst) {
  int64_t due = 0;
  EXPECT_EQ(next_sctp_timer_wake(1000 * kMs, due, 10 * kMs, 50 * kMs, 500 * kMs), 1050 * kMs);
  // Asleep for three seconds (a suspended machine): the clock starts again from now.
  EXPECT_EQ(next_sctp_timer_wake(4000 * kMs, due, 10 * kMs, 50 * kMs, 500 * kMs), 4050 * kMs);
  // A short stall is caught up.
  due = 0;
  EXPECT_EQ(next_sctp_timer_wake(1000 * kMs, due, 10 * kMs, 50 * kMs, 500 * kMs), 1050 * kMs);
  EXPECT_EQ(next_sctp_timer_wake(1300 * kMs, due, 10 * kMs, 50 * kMs, 500 * kMs), 1300 * kMs);
}

}  // namespace
}  // namespace zvr::os
