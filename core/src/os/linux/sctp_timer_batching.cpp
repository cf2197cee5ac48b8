// The SCTP stack inside GStreamer's sctp plugin drives its protocol clock from a thread of its own
// that sleeps 10 ms with nanosleep() and advances the clock by 10 ms on every wake: a hundred
// wake-ups a second for as long as any data channel exists, the largest single cost of a host on a
// still screen. The plugin offers no setting for it, so the process defines nanosleep() itself
// (exported to the plugins by backend.cmake): a 10 ms sleep asked from inside the sctp plugin is
// batched by next_sctp_timer_wake() (the thread wakes once per kBatch and then runs the owed ticks
// back to back); every other sleep goes to the C library unchanged. The clock keeps real time, so
// the protocol's timers (200 ms delayed acknowledgements, retransmissions after a second or more,
// heartbeats) fire at most one batch minus a tick late.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/sctp_timer.h"

namespace zvr::os {
namespace {

constexpr int64_t kTick = 10'000'000;     // the plugin's own interval
constexpr int64_t kBatch = 50'000'000;    // one wake-up for five ticks
constexpr int64_t kResync = 500'000'000;  // a longer stall is not caught up in a burst
constexpr const char* kPlugin = "libgstsctp.so";

std::atomic<uint64_t> g_batched_wakes{0};

using NanosleepFn = int (*)(const timespec*, timespec*);

int library_nanosleep(const timespec* req, timespec* rem) {
  static std::atomic<NanosleepFn> next{nullptr};
  NanosleepFn fn = next.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (fn) next.store(fn, std::memory_order_release);
  }
  if (fn) return fn(req, rem);
  const int err = clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int64_t monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool inside_sctp_plugin(const void* code) {
  Dl_info info{};
  if (!dladdr(code, &info) || !info.dli_fname) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  return std::strcmp(slash ? slash + 1 : info.dli_fname, kPlugin) == 0;
}

// The call site last seen on this thread and whether it is the plugin's timer loop: dladdr() runs
// once per site, not once per tick.
thread_local const void* t_site = nullptr;
thread_local bool t_site_is_timer = false;
thread_local int64_t t_due = 0;

}  // namespace

uint64_t sctp_timer_batched_wakes() { return g_batched_wakes.load(std::memory_order_relaxed); }

int64_t next_sctp_timer_wake(int64_t now, int64_t& due, int64_t tick, int64_t batch, int64_t resync) {
  if (due == 0 || now - due > resync) due = now;
  due += tick;
  if (due <= now) return now;
  return due + (batch - tick);
}

}  // namespace zvr::os

extern "C" __attribute__((visibility("default"))) int nanosleep(const timespec* req, timespec* rem) {
  using namespace zvr::os;
  if (!req || req->tv_sec != 0 || req->tv_nsec != kTick) return library_nanosleep(req, rem);
  const void* site = __builtin_return_address(0);
  if (site != t_site) {
    t_site = site;
    t_site_is_timer = inside_sctp_plugin(site);
  }
  if (!t_site_is_timer) return library_nanosleep(req, rem);

  const int64_t now = monotonic_now();
  const int64_t wake = next_sctp_timer_wake(now, t_due, kTick, kBatch, kResync);
  if (wake <= now) return 0;
  const timespec until{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  g_batched_wakes.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
