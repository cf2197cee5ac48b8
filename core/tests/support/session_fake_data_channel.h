// An in-memory RTCDataChannel for handler tests: records what the host sends and lets the test
// deliver messages and open/close events. Handlers run on the caller's thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/data_channel.h"

namespace zvr::testing {

class FakeDataChannel : public RTCDataChannel {
 public:
  explicit FakeDataChannel(std::string label, State state = State::Connecting);

  const std::string& label() const override { return label_; }
  State ready_state() const override;
  Result<void> send_text(const std::string& text) override;
  Result<void> send_binary(std::span<const uint8_t> data) override;
  uint64_t buffered_amount() const override { return 0; }
  void close() override;
  void on_open(std::function<void()> handler) override;
  void on_message(std::function<void(Message)> handler) override;
  void on_close(std::function<void()> handler) override;

  // Test side.
  void open();                       // state Open, then the open handler
  void remote_close();               // state Closed, then the close handler
  void set_state(State state);       // without events
  void deliver_text(const std::string& text);
  void deliver_binary(const std::string& bytes);
  void set_fail_sends(std::optional<std::string> error);  // every send fails with this text
  std::vector<std::string> sent_texts() const;
  void clear_sent();

 private:
  std::string label_;
  mutable std::mutex mutex_;
  State state_;
  std::optional<std::string> fail_sends_;
  std::vector<std::string> sent_;
  std::function<void()> on_open_, on_close_;
  std::function<void(Message)> on_message_;
};

}  // namespace zvr::testing
