// A WebRTC data channel as the session's handlers see it. Implemented over webrtcbin; tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core_error.h"

namespace zvr {

// Largest message either side can carry on a data channel.
inline constexpr size_t kMaxDataChannelMessage = 65536;

class RTCDataChannel {
 public:
  enum class State { Connecting, Open, Closing, Closed };
  struct Message {
    bool is_binary = false;
    std::string text;             // when !is_binary
    std::vector<uint8_t> data;    // when is_binary
  };

  virtual ~RTCDataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual State ready_state() const = 0;

  // Sends fail for an empty or oversized message and on a channel that is not open. They never block.
  virtual Result<void> send_text(const std::string& text) = 0;
  virtual Result<void> send_binary(std::span<const uint8_t> data) = 0;
  // Bytes queued and not yet sent.
  virtual uint64_t buffered_amount() const = 0;
  virtual void close() = 0;

  // Handlers run on the runtime, never on the WebRTC stack's own threads, one at a time per
  // channel and in arrival order. Set them before the channel can deliver anything.
  virtual void on_open(std::function<void()> handler) = 0;
  virtual void on_message(std::function<void(Message)> handler) = 0;
  virtual void on_close(std::function<void()> handler) = 0;
};

}  // namespace zvr
