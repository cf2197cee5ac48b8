// Where input packets enter the core: the session's input data channels and the page command
// `handle_remote_input`. Both decode, check the packet against the replay number of its own
// stream, store the accepted number and simulate the event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command.h"
#include "input/input_queue.h"
#include "input/input_simulator.h"

namespace zvr {

class CoreEngine;

// Page command `handle_remote_input` {data: the packet's bytes}: the page hands over each packet
// that reaches its own input channels (the answering side of an offline pairing). A malformed or
// replayed packet is logged and answered with null; only a failure to apply the event is an error.
// The event is applied on the input thread; the command waits for it without blocking a worker.
boost::asio::awaitable<CommandOutcome> handle_remote_input(std::shared_ptr<CoreEngine> engine,
                                                           std::vector<uint8_t> data);

namespace input {

// The replay number of one input stream. The session makes one per channel label ("input-control",
// "input-unreliable"), starting at 0; every channel the controller opens with that label shares it.
using InputSequence = std::shared_ptr<std::atomic<uint32_t>>;
inline InputSequence make_input_sequence() { return std::make_shared<std::atomic<uint32_t>>(0); }

enum class InputChannelOrigin {
  Controller,  // the controller opened the channel (answered offers)
  Host,        // the host opened it (its own offer)
};

// The handlers of one input data channel. Messages of one channel must be handed over one at a
// time in arrival order (the data channel's contract); different channels may run concurrently.
// Each message is checked and enqueued at once; the input thread applies it (input_queue.h).
// Positions land on the monitor the capture streams (video/target_monitor.h).
class InputChannelHandler {
 public:
  InputChannelHandler(std::string label, InputChannelOrigin origin, InputSequence sequence,
                      std::shared_ptr<InputQueue> queue = InputQueue::shared());
  // A channel that goes away without a close still lets go of what it pressed.
  ~InputChannelHandler();
  InputChannelHandler(const InputChannelHandler&) = delete;
  InputChannelHandler& operator=(const InputChannelHandler&) = delete;

  // One message's bytes (binary, or a text message's UTF-8 bytes). Never fails and never blocks:
  // a bad or replayed packet is logged to stderr and dropped, and the channel goes on.
  void on_message(std::span<const uint8_t> bytes);

  // The channel closed: releases the keys and buttons pressed through this channel that are still
  // down, and only those (another session's or channel's keys stay as they are).
  void on_close();

  const std::string& label() const { return label_; }
  InputOwner owner() const { return owner_; }

 private:
  std::string label_;
  InputChannelOrigin origin_;
  InputSequence sequence_;
  std::shared_ptr<InputQueue> queue_;
  InputOwner owner_;
  uint64_t messages_ = 0;  // "input-control" only, for the progress log lines
};

// The command's replay numbers. The page numbers its transient packets (pointer motion, wheel,
// pen) and its reliable ones with separate counters, so each stream has its own number here.
// A ResetState numbered 0 starts both streams again from 0: the page sends one when an offline
// pairing begins, so a new pairing's first packets are not taken for replays of the last one.
struct RemoteInputSequences {
  std::atomic<uint32_t> reliable{0};
  std::atomic<uint32_t> transient{0};
  std::atomic<uint32_t>& for_event(const InputEvent& event) { return event.is_transient() ? transient : reliable; }
  // The process-wide numbers the command uses.
  static RemoteInputSequences& process();
};

// The command's body with its state passed in.
boost::asio::awaitable<CommandOutcome> handle_remote_input_packet(std::vector<uint8_t> data,
                                                                  RemoteInputSequences& sequences,
                                                                  InputQueue& queue, InputOwner owner);

}  // namespace input
}  // namespace zvr
