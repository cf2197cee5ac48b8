// The running tasks of the signaling client (each client loop and its relay), counted so that
// shutdown can wait for all of them to end before the runtime goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "util/channels.h"

namespace zvr {

class SignalingTasks : public std::enable_shared_from_this<SignalingTasks> {
 public:
  // Held by a task for as long as it runs.
  class Token {
   public:
    explicit Token(std::shared_ptr<SignalingTasks> tasks);
    Token(Token&& o) noexcept = default;
    Token(const Token&) = delete;
    ~Token();

   private:
    std::shared_ptr<SignalingTasks> tasks_;
  };

  Token enter() { return Token(shared_from_this()); }
  size_t running() const { return count_.borrow(); }
  // True once no task runs (at once when none does); false when `limit` passes first.
  boost::asio::awaitable<bool> wait_idle(std::chrono::milliseconds limit);

 private:
  void add(int delta);

  std::mutex mutex_;
  util::WatchSender<size_t> count_{0};
};

}  // namespace zvr
