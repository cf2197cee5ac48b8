#include "input/remote_input.h"

#include <cstdio>

#include "util/channels.h"

namespace zvr {

namespace {

void write_line(std::FILE* to, const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), to);
  std::fflush(to);
}

// The page command's keys and buttons belong to one owner for the life of the process.
input::InputOwner page_command_owner() {
  static const input::InputOwner owner = input::new_input_owner();
  return owner;
}

}  // namespace

boost::asio::awaitable<CommandOutcome> handle_remote_input(std::shared_ptr<CoreEngine>, std::vector<uint8_t> data) {
  co_return co_await input::handle_remote_input_packet(std::move(data), input::RemoteInputSequences::process(),
                                                       *input::InputQueue::shared(), page_command_owner());
}

namespace input {

RemoteInputSequences& RemoteInputSequences::process() {
  static RemoteInputSequences numbers;
  return numbers;
}

boost::asio::awaitable<CommandOutcome> handle_remote_input_packet(std::vector<uint8_t> data,
                                                                  RemoteInputSequences& sequences,
                                                                  InputQueue& queue, InputOwner owner) {
  auto packet = SecureInputPacket::deserialize(data);
  if (!packet) {
    write_line(stderr, "[input] 反序列化失敗: " + packet.error().debug());
    co_return CommandOutcome::success();
  }
  // A ResetState numbered 0 opens a new pairing, whose page numbers both streams from 1 again.
  if (packet->event.is_reset() && packet->seq == 0) {
    sequences.reliable.store(0, std::memory_order_release);
    sequences.transient.store(0, std::memory_order_release);
  }
  std::atomic<uint32_t>& last = sequences.for_event(packet->event);
  if (auto checked = packet->verify(last.load(std::memory_order_acquire)); !checked) {
    write_line(stderr, "[security] 封包遭拒（重放防護）: " + checked.error().display());
    co_return CommandOutcome::success();
  }
  last.store(packet->seq, std::memory_order_release);
  auto [tx, rx] = util::make_oneshot<Result<void>>();
  auto sender = std::make_shared<util::OneShotSender<Result<void>>>(std::move(tx));
  if (!queue.post(std::move(packet->event), owner, [sender](Result<void> r) { sender->send(std::move(r)); })) {
    write_line(stderr, "[input] input queue full, event dropped");
    co_return CommandOutcome::success();
  }
  auto done = co_await rx.recv();
  if (done && !*done) co_return CommandOutcome::failure(done->error().display());
  co_return CommandOutcome::success();
}

InputChannelHandler::InputChannelHandler(std::string label, InputChannelOrigin origin, InputSequence sequence,
                                         std::shared_ptr<InputQueue> queue)
    : label_(std::move(label)),
      origin_(origin),
      sequence_(sequence ? std::move(sequence) : make_input_sequence()),
      queue_(queue ? std::move(queue) : InputQueue::shared()),
      owner_(new_input_owner()) {}

InputChannelHandler::~InputChannelHandler() { queue_->release(owner_); }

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
  const bool reset = packet->event.is_reset();
  if (!reset || origin_ == InputChannelOrigin::Controller) {
    if (auto checked = packet->verify(sequence_->load(std::memory_order_acquire)); !checked) {
      write_line(stderr, "[security " + label_ + "] packet rejected: " + checked.error().display());
      return;
    }
  }
  sequence_->store(packet->seq, std::memory_order_release);
  const char* what = reset && origin_ == InputChannelOrigin::Host ? "] reset simulate failed: " : "] simulate failed: ";
  auto report = [prefix = "[" + label_ + what](Result<void> done) {
    if (!done) write_line(stderr, prefix + done.error().display());
  };
  if (!queue_->post(std::move(packet->event), owner_, std::move(report))) {
    write_line(stderr, "[" + label_ + "] input queue full, event dropped");
  }
}

void InputChannelHandler::on_close() {
  write_line(stdout, "[" + label_ + "] DataChannel closed, resetting input state to prevent stuck keys.");
  queue_->release(owner_);
}

}  // namespace input
}  // namespace zvr
