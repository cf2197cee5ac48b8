// The wake-ups of the data channels' protocol clock.
#pragma once

#include <cstdint>

namespace zvr::os {

// How many times the data channels' protocol clock has woken for a batch of its ticks since the
// process started; 0 where the clock keeps its own pace. Lets a test see that the batching reached
// the real stack.
uint64_t sctp_timer_batched_wakes();

// The pure rule of the batching: the protocol clock's next tick is due at `due` (0 before the
// first); returns the time at which the clock's thread should wake for it (`now`: at once, the
// tick is owed) and advances `due` by `tick`. A tick that is not owed waits until `batch` worth of
// ticks is, so the thread wakes once a batch and the clock never runs ahead of real time nor lags
// it by a whole batch. After a stall of more than `resync` the clock restarts from `now` instead
// of catching up in a burst. All values in nanoseconds of a monotonic clock.
int64_t next_sctp_timer_wake(int64_t now, int64_t& due, int64_t tick, int64_t batch, int64_t resync);

}  // namespace zvr::os
