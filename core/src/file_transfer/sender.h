// The host as sender: streams a file (or bytes the page holds) to the controller's page over the
// file channels, resumable by fingerprint, with the page commands built on it. Sends register
// their id before "start" goes out, so the page's "resume", "progress", "complete" and "cancel"
// for it are recorded (host_channels.h) and a "cancel" from either side stops the send at its
// next check. The receiver's "progress" paces a send and keeps its wait for "complete" alive.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "command.h"
#include "webrtc/data_channel.h"

namespace zvr {
class CoreEngine;
}

namespace zvr::file_transfer {

inline constexpr uint64_t kSendBufferLimit = 524288;
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::milliseconds kDrainLimit{30000};
inline constexpr int kReplyChecks = 600;
// A receiver that reports "progress" is waited for while it reports more, and given up after this
// long without news: in the wait for its "complete" after "end" (a receiver may still be writing
// what it received), and while the send is a window ahead of it.
inline constexpr std::chrono::milliseconds kReceiverQuietLimit{30000};
// Bytes a send may be ahead of what its receiver reported received (once it reports any), so that
// a receiver slower than the link holds a bounded backlog.
inline constexpr uint64_t kReceiverWindow = 16ull * 1024 * 1024;
inline constexpr uint64_t kSendProgressStep = 1048576;
// Largest file the page may hand over whole (as a list of byte values) to send or save.
inline constexpr uint64_t kMaxInMemoryFile = 256ull * 1024 * 1024;
inline constexpr std::string_view kCancelledByUser = "file_transfer_cancelled_by_user";

// Time for the sender's waits; tests substitute a virtual clock.
class TransferClock {
 public:
  virtual ~TransferClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<TransferClock> real_clock();

// name + "-" + size + "-" + whole seconds since the epoch (0 when unknown), cleaned as a name.
std::string file_resume_fingerprint(const std::string& name, uint64_t size, std::optional<int64_t> mtime_seconds);

boost::asio::awaitable<CommandOutcome> send_file_to_client(std::shared_ptr<CoreEngine> engine, std::string path,
                                                           std::shared_ptr<TransferClock> clock);
boost::asio::awaitable<CommandOutcome> send_selected_file_to_client(std::shared_ptr<CoreEngine> engine,
                                                                    std::string name, std::vector<uint8_t> bytes,
                                                                    std::shared_ptr<TransferClock> clock);
// Command bodies with the real clock.
boost::asio::awaitable<CommandOutcome> send_file_to_client(std::shared_ptr<CoreEngine> engine, std::string path);
boost::asio::awaitable<CommandOutcome> send_selected_file_to_client(std::shared_ptr<CoreEngine> engine,
                                                                    std::string name, std::vector<uint8_t> bytes);
boost::asio::awaitable<CommandOutcome> cancel_active_file_transfer(std::shared_ptr<CoreEngine> engine);
boost::asio::awaitable<CommandOutcome> has_active_file_transfer_channel(std::shared_ptr<CoreEngine> engine);

}  // namespace zvr::file_transfer
