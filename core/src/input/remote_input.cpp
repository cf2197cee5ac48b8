#include "input/remote_input.h"

#include <cstdio>

namespace zvr {

namespace {

void write_line(std::FILE* to, const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), to);
  std::fflush(to);
}

}  // namespace

boost::asio::awaitable<CommandOutcome> handle_remote_input(std::shared_ptr<CoreEngine>, std::vector<uint8_t> data) {
  co_return input::handle_remote_input_packet(data, input::RemoteInputSequences::process(),
                                              *input::InputSimulator::shared());
}

namespace input {

RemoteInputSequences& RemoteInputSequences::process() {
  static RemoteInputSequences numbers;
  return numbers;
}

CommandOutcome handle_remote_input_packet(std::span<const uint8_t> data, RemoteInputSequences& sequences,
                                          InputSimulator& simulator) {
  auto packet = SecureInputPacket::deserialize(data);
  if (!packet) {
    write_line(stderr, "[input] 反序列化失敗: " + packet.error().debug());
    return CommandOutcome::success();
  }
  // A ResetState numbered 0 opens a new pairing, whose page numbers both streams from 1 again.
  if (packet->event.is_reset() && packet->seq == 0) {
    sequences.reliable.store(0, std::memory_order_release);
    sequences.transient.store(0, std::memory_order_release);
  }
  std::atomic<uint32_t>& last = sequences.for_event(packet->event);
  if (auto checked = packet->verify(last.load(std::memory_order_acquire)); !checked) {
    write_line(stderr, "[security] 封包遭拒（重放防護）: " + checked.error().display());
    return CommandOutcome::success();
  }
  last.store(packet->seq, std::memory_order_release);
  if (auto done = simulator.simulate(packet->event); !done) return CommandOutcome::failure(done.error().display());
  return CommandOutcome::success();
}

InputChannelHandler::InputChannelHandler(std::string label, InputChannelOrigin origin, InputSequence sequence,
                                         std::optional<util::WatchReceiver<uint32_t>> monitor_index,
                                         std::shared_ptr<InputSimulator> simulator)
    : label_(std::move(label)),
      origin_(origin),
      sequence_(sequence ? std::move(sequence) : make_input_sequence()),
      monitor_index_(std::move(monitor_index)),
      simulator_(std::move(simulator)) {}

void InputChannelHandler::on_message(std::span<const uint8_t> bytes) {
  if (origin_ == InputChannelOrigin::Controller && label_ == "input-control") {
    uint64_t n = messages_++;
    if (n < 10 || n % 50 == 0) {
      write_line(stdout, "[input-control] 收到第 " + std::to_string(n + 1) + " 筆訊息，長度=" +
                             std::to_string(bytes.size()));
    }
  }
  auto packet = SecureInputPacket::deserialize(bytes);
  if (!packet) {
    write_line(stderr, "[" + label_ + "] deserialize failed: " + packet.error().debug());
    return;
  }
  std::optional<uint32_t> monitor;
  if (monitor_index_) monitor = monitor_index_->borrow();
  const bool reset = packet->event.is_reset();
  if (!reset || origin_ == InputChannelOrigin::Controller) {
    if (auto checked = packet->verify(sequence_->load(std::memory_order_acquire)); !checked) {
      write_line(stderr, "[security " + label_ + "] packet rejected: " + checked.error().display());
      return;
    }
  }
  sequence_->store(packet->seq, std::memory_order_release);
  if (auto done = simulator_->simulate(packet->event, monitor); !done) {
    const char* what = reset && origin_ == InputChannelOrigin::Host ? "] reset simulate failed: " : "] simulate failed: ";
    write_line(stderr, "[" + label_ + what + done.error().display());
  }
}

void InputChannelHandler::on_close() {
  write_line(stdout, "[" + label_ + "] DataChannel closed, resetting input state to prevent stuck keys.");
  simulator_->release_all();
}

void release_all_input(InputSimulator& simulator) { simulator.release_all(); }

}  // namespace input
}  // namespace zvr
