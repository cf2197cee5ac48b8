// Channels between tasks of the Asio runtime: broadcast with lag, latest value (watch), bounded
// multi-producer queue that drains and then ends, and one-shot. Every side is thread-safe; the
// non-awaiting calls (try_*, send on broadcast/watch) may be used from plain threads too.
// Awaiting calls honour Asio cancellation (awaitable operators, cancellation slots): a cancelled
// wait throws operation_aborted and consumes nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace zvr::util {

namespace asio = boost::asio;

// A wake-up signal for one waiting coroutine. Extra notifications collapse into one.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait() { co_await ch_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

namespace detail {

// Waiters registered under the owner's mutex; removal is RAII so a cancelled wait leaves nothing behind.
class WaiterSet {
 public:
  void notify_all() {
    for (Notifier* n : set_) n->notify();
  }
  void add(Notifier* n) { set_.insert(n); }
  void remove(Notifier* n) { set_.erase(n); }

 private:
  std::set<Notifier*> set_;
};

template <class Shared>
asio::awaitable<void> wait_on(Shared& s, WaiterSet& waiters, std::unique_lock<std::mutex>& lock) {
  Notifier n(co_await asio::this_coro::executor);
  waiters.add(&n);
  lock.unlock();
  struct Guard {
    Shared& s;
    WaiterSet& w;
    Notifier* n;
    ~Guard() {
      std::lock_guard g(s.mutex);
      w.remove(n);
    }
  } guard{s, waiters, &n};
  co_await n.wait();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Broadcast: every receiver sees every value sent after it subscribed, unless it falls more than
// `capacity` values behind; then its next receive reports how many it lost and it resumes at the
// oldest value still kept. A value is kept only until every receiver has taken it: the capacity
// bounds a lagging receiver, it is not a store of the last values (which, for large messages,
// would hold on to their memory long after they were handled).

template <class T>
struct BroadcastResult {
  // Empty only from try_recv: nothing new yet while senders remain.
  enum class Status { Value, Lagged, Closed, Empty };
  Status status;
  std::optional<T> value;   // with Value
  uint64_t lagged = 0;      // with Lagged: number of values skipped
};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(size_t capacity) : s_(std::make_shared<Shared>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
    s_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard g(s_->mutex);
    ++s_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    std::lock_guard g(s_->mutex);
    if (--s_->senders == 0) s_->waiters.notify_all();
  }

  // Returns how many receivers will see the value; with none the value is dropped.
  size_t send(T value) {
    std::lock_guard g(s_->mutex);
    if (s_->receivers == 0) return 0;
    s_->buf.push_back(Slot{std::move(value), s_->receivers});
    ++s_->tail_seq;
    if (s_->buf.size() > s_->capacity) {
      s_->buf.pop_front();
      ++s_->head_seq;
    }
    s_->waiters.notify_all();
    return s_->receivers;
  }

  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(s_); }

  size_t receiver_count() const {
    std::lock_guard g(s_->mutex);
    return s_->receivers;
  }

 private:
  friend class BroadcastReceiver<T>;
  struct Slot {
    T value;
    size_t unread;  // receivers that have yet to take it
  };
  struct Shared {
    std::mutex mutex;
    size_t capacity = 1;
    std::deque<Slot> buf;
    uint64_t head_seq = 0;  // sequence number of buf.front()
    uint64_t tail_seq = 0;  // sequence number of the next value sent
    size_t senders = 0;
    size_t receivers = 0;
    detail::WaiterSet waiters;
    // Receivers take values in order, so the values all of them have taken are at the front.
    void drop_taken() {
      while (!buf.empty() && buf.front().unread == 0) {
        buf.pop_front();
        ++head_seq;
      }
    }
  };
  std::shared_ptr<Shared> s_;
};

template <class T>
class BroadcastReceiver {
  using Shared = typename BroadcastSender<T>::Shared;

 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard g(s_->mutex);
    if (--s_->receivers == 0) {
      s_->buf.clear();
      s_->head_seq = s_->tail_seq;
      return;
    }
    for (uint64_t seq = std::max(next_, s_->head_seq); seq < s_->tail_seq; ++seq) {
      --s_->buf[static_cast<size_t>(seq - s_->head_seq)].unread;
    }
    s_->drop_taken();
  }

  BroadcastResult<T> try_recv() {
    std::lock_guard g(s_->mutex);
    return take_locked();
  }

  // Waits for the next value; Closed once every sender is gone and all values were read.
  asio::awaitable<BroadcastResult<T>> recv() {
    std::unique_lock lock(s_->mutex);
    for (;;) {
      auto r = take_locked();
      if (r.status != BroadcastResult<T>::Status::Empty) co_return r;
      co_await detail::wait_on(*s_, s_->waiters, lock);
      lock.lock();
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    std::lock_guard g(s_->mutex);
    ++s_->receivers;
    next_ = s_->tail_seq;
  }

  BroadcastResult<T> take_locked() {
    using S = typename BroadcastResult<T>::Status;
    if (next_ < s_->head_seq) {
      uint64_t lost = s_->head_seq - next_;
      next_ = s_->head_seq;
      return {S::Lagged, std::nullopt, lost};
    }
    if (next_ < s_->tail_seq) {
      auto& slot = s_->buf[static_cast<size_t>(next_ - s_->head_seq)];
      ++next_;
      // The last receiver to take a value takes it whole; the others get a copy.
      if (--slot.unread > 0) return {S::Value, slot.value, 0};
      BroadcastResult<T> r{S::Value, std::move(slot.value), 0};
      s_->drop_taken();
      return r;
    }
    return {s_->senders == 0 ? S::Closed : S::Empty, std::nullopt, 0};
  }

  std::shared_ptr<Shared> s_;
  uint64_t next_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Watch: one latest value with a version; receivers wait for a version they have not seen.

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<Shared>()) { s_->value = std::move(initial); }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!s_) return;
    std::lock_guard g(s_->mutex);
    s_->closed = true;
    s_->waiters.notify_all();
  }

  void send(T value) {
    std::lock_guard g(s_->mutex);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.notify_all();
  }
  T borrow() const {
    std::lock_guard g(s_->mutex);
    return s_->value;
  }
  // A new receiver has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }
  size_t receiver_count() const { return s_.use_count() - 1; }

 private:
  friend class WatchReceiver<T>;
  struct Shared {
    mutable std::mutex mutex;
    T value{};
    uint64_t version = 0;
    bool closed = false;
    detail::WaiterSet waiters;
  };
  std::shared_ptr<Shared> s_;
};

template <class T>
class WatchReceiver {
  using Shared = typename WatchSender<T>::Shared;

 public:
  T borrow() const {
    std::lock_guard g(s_->mutex);
    return s_->value;
  }
  // Reads the value and marks its version seen.
  T borrow_and_update() {
    std::lock_guard g(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard g(s_->mutex);
    return seen_ != s_->version;
  }
  uint64_t seen_version() const { return seen_; }
  bool sender_closed() const {
    std::lock_guard g(s_->mutex);
    return s_->closed;
  }
  // Waits for an unseen version and marks it seen: true; false once the sender is gone
  // and nothing new is left to see.
  asio::awaitable<bool> changed() {
    std::unique_lock lock(s_->mutex);
    for (;;) {
      if (seen_ != s_->version) {
        seen_ = s_->version;
        co_return true;
      }
      if (s_->closed) co_return false;
      co_await detail::wait_on(*s_, s_->waiters, lock);
      lock.lock();
    }
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchReceiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    std::lock_guard g(s_->mutex);
    seen_ = s_->version;
  }
  std::shared_ptr<Shared> s_;
  uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------------------------
// Queue: many senders, one receiver. Senders wait while it is full. The receiver drains what is
// left after the last sender is gone, then gets nullopt.

// What a send to a closed queue reports.
inline constexpr const char* kQueueClosedText = "channel closed";

enum class TrySend { Ok, Full, Closed };

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& o) : s_(o.s_) {
    std::lock_guard g(s_->mutex);
    ++s_->senders;
  }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() {
    if (!s_) return;
    std::lock_guard g(s_->mutex);
    if (--s_->senders == 0) s_->recv_waiters.notify_all();
  }

  // Waits for room. False when the receiver is gone (the value is dropped).
  asio::awaitable<bool> send(T value) {
    std::unique_lock lock(s_->mutex);
    for (;;) {
      if (s_->receiver_closed) co_return false;
      if (s_->items.size() < s_->capacity) {
        s_->items.push_back(std::move(value));
        s_->recv_waiters.notify_all();
        co_return true;
      }
      co_await detail::wait_on(*s_, s_->send_waiters, lock);
      lock.lock();
    }
  }

  TrySend try_send(T value) {
    std::lock_guard g(s_->mutex);
    if (s_->receiver_closed) return TrySend::Closed;
    if (s_->items.size() >= s_->capacity) return TrySend::Full;
    s_->items.push_back(std::move(value));
    s_->recv_waiters.notify_all();
    return TrySend::Ok;
  }

  bool is_closed() const {
    std::lock_guard g(s_->mutex);
    return s_->receiver_closed;
  }

 private:
  friend class QueueReceiver<T>;
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(size_t);
  struct Shared {
    std::mutex mutex;
    size_t capacity = 1;
    std::deque<T> items;
    size_t senders = 1;
    bool receiver_closed = false;
    detail::WaiterSet recv_waiters;
    detail::WaiterSet send_waiters;
  };
  explicit QueueSender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

template <class T>
class QueueReceiver {
  using Shared = typename QueueSender<T>::Shared;

 public:
  QueueReceiver(QueueReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard g(s_->mutex);
    s_->receiver_closed = true;
    s_->send_waiters.notify_all();
  }

  std::optional<T> try_recv() {
    std::lock_guard g(s_->mutex);
    return take_locked();
  }

  // Next value; nullopt once every sender is gone (or the queue is closed) and it is empty.
  asio::awaitable<std::optional<T>> recv() {
    std::unique_lock lock(s_->mutex);
    for (;;) {
      if (auto v = take_locked()) co_return v;
      if (s_->senders == 0 || s_->receiver_closed) co_return std::nullopt;
      co_await detail::wait_on(*s_, s_->recv_waiters, lock);
      lock.lock();
    }
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(size_t);
  explicit QueueReceiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  std::optional<T> take_locked() {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->send_waiters.notify_all();
    return v;
  }
  std::shared_ptr<Shared> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(size_t capacity) {
  auto s = std::make_shared<typename QueueSender<T>::Shared>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  return make_queue<T>(std::numeric_limits<size_t>::max());
}

// ---------------------------------------------------------------------------------------------
// One-shot: one value, or the news that the sender went away without sending.

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  // False when the receiver is already gone; either way the sender is used up.
  bool send(T value) { return finish(std::move(value)); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  friend class OneShotReceiver<T>;
  struct Shared {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;  // sent or sender dropped
    bool receiver_gone = false;
    detail::WaiterSet waiters;
  };
  explicit OneShotSender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool finish(std::optional<T> v) {
    if (!s_) return false;
    std::lock_guard g(s_->mutex);
    if (s_->done) return false;
    s_->done = true;
    bool delivered = !s_->receiver_gone && v.has_value();
    if (!s_->receiver_gone) s_->value = std::move(v);
    s_->waiters.notify_all();
    return delivered;
  }
  std::shared_ptr<Shared> s_;
};

template <class T>
class OneShotReceiver {
  using Shared = typename OneShotSender<T>::Shared;

 public:
  enum class State { Empty, Value, Closed };

  OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotReceiver(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard g(s_->mutex);
    s_->receiver_gone = true;
  }

  // Empty: nothing yet. Value: sent (out is filled). Closed: the sender went away without sending.
  State try_recv(std::optional<T>* out = nullptr) {
    std::lock_guard g(s_->mutex);
    if (!s_->done) return State::Empty;
    if (s_->value) {
      if (out) *out = s_->value;
      return State::Value;
    }
    return State::Closed;
  }

  // The value, or nullopt when the sender went away without sending.
  asio::awaitable<std::optional<T>> recv() {
    std::unique_lock lock(s_->mutex);
    while (!s_->done) {
      co_await detail::wait_on(*s_, s_->waiters, lock);
      lock.lock();
    }
    co_return s_->value;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

template <class T = Unit>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<typename OneShotSender<T>::Shared>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace zvr::util
