/*
 * Simulates a data channel in memory. Sends are checked against the failure injection, the open
 * state, emptiness and the size limit, then recorded for sent_texts(). The test drives the other
 * side through open, remote_close and the deliver calls, which invoke the registered handlers. One
 * mutex guards state, handlers, the injected error and the record. Handlers are copied under the
 * lock and called after it is released, so a handler can call back into the channel without
 * blocking on the mutex.
 */
#include "support/session_fake_data_channel.h"

namespace zvr::testing {

FakeDataChannel::FakeDataChannel(std::string label, State state) : label_(std::move(label)), state_(state) {}

RTCDataChannel::State FakeDataChannel::ready_state() const {
  std::lock_guard g(mutex_);
  return state_;
}

Result<void> FakeDataChannel::send_text(const std::string& text) {
  std::lock_guard g(mutex_);
  // An injected failure is checked before every other condition, so it applies even to a channel
  // that is not open.
  if (fail_sends_) return CoreError::network(*fail_sends_);
  if (state_ != State::Open) return CoreError::network("DataChannel is not opened");
  if (text.empty()) return CoreError::network("empty message");
  if (text.size() > kMaxDataChannelMessage) return CoreError::network("Requested to send data that is too large");
  sent_.push_back(text);
  return {};
}

Result<void> FakeDataChannel::send_binary(std::span<const uint8_t> data) {
  // Binary payloads are stored as raw byte strings in the same record as text, so sent_texts()
  // shows both without telling them apart.
  return send_text(std::string(data.begin(), data.end()));
}

// A local close changes only the state; unlike remote_close, it does not fire the close handler.
void FakeDataChannel::close() { set_state(State::Closed); }

void FakeDataChannel::on_open(std::function<void()> handler) {
  std::lock_guard g(mutex_);
  on_open_ = std::move(handler);
}
void FakeDataChannel::on_message(std::function<void(Message)> handler) {
  std::lock_guard g(mutex_);
  on_message_ = std::move(handler);
}
void FakeDataChannel::on_close(std::function<void()> handler) {
  std::lock_guard g(mutex_);
  on_close_ = std::move(handler);
}

void FakeDataChannel::open() {
  std::function<void()> h;
  {
    std::lock_guard g(mutex_);
    state_ = State::Open;
    h = on_open_;
  }
  if (h) h();
}

void FakeDataChannel::remote_close() {
  std::function<void()> h;
  {
    std::lock_guard g(mutex_);
    state_ = State::Closed;
    h = on_close_;
  }
  if (h) h();
}

void FakeDataChannel::set_state(State state) {
  std::lock_guard g(mutex_);
  state_ = state;
}

void FakeDataChannel::deliver_text(const std::string& text) {
  std::function<void(Message)> h;
  {
    std::lock_guard g(mutex_);
    h = on_message_;
  }
  if (h) h(Message{false, text, {}});
}

void FakeDataChannel::deliver_binary(const std::string& bytes) {
  std::function<void(Message)> h;
  {
    std::lock_guard g(mutex_);
    h = on_message_;
  }
  if (h) h(Message{true, {}, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

void FakeDataChannel::set_fail_sends(std::optional<std::string> error) {
  std::lock_guard g(mutex_);
  fail_sends_ = std::move(error);
}

std::vector<std::string> FakeDataChannel::sent_texts() const {
  std::lock_guard g(mutex_);
  return sent_;
}

void FakeDataChannel::clear_sent() {
  std::lock_guard g(mutex_);
  sent_.clear();
}

}  // namespace zvr::testing
