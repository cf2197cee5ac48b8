// The host's receiver of one file channel: answers "start" with "resume", writes chunks at their
// offsets into a hidden partial file in Downloads/Zavro-transfers, reports progress and, once
// "end" was seen and every byte is present, moves the partial file to a free final name.
//
// Not thread-safe: the channel handlers hold mutex() for a call and the draining that follows.
// Every call returns after its file work is done; nothing is sent from here.
//
// Resume keeps only the gap-free prefix: whenever a transfer stops unfinished (replaced, state
// destroyed) the partial file is cut to the contiguous count, which is also kept in a small
// sidecar file, and a later "start" resumes from min(partial length, sidecar count).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zvr::file_transfer {

struct StartView;
inline constexpr std::string_view kReceiveFolderName = "Zavro-transfers";
inline constexpr uint64_t kProgressStep = 65536;
inline constexpr unsigned kReceiverNumberedNames = 999;
// Out-of-order pieces waiting above the contiguous count; a piece beyond this is not taken
// (the sender resends it after a resume), which bounds memory against hostile peers.
inline constexpr size_t kMaxPendingRanges = 16384;

// The receive folder `base`/Zavro-transfers, opened as a directory (created with its parents when
// `create`). A link standing for the folder itself is the user's choice of where received files
// go and is followed; names inside the folder never follow links. Blocking.
struct ReceiveFolder {
  int fd = -1;  // the caller's to close
  std::filesystem::path path;
  std::error_code error;
};
ReceiveFolder open_receive_folder(const std::filesystem::path& base, bool create = true);

}  // namespace zvr::file_transfer

namespace zvr {

struct CompletedFileTransfer {
  std::string name;
  std::filesystem::path path;
  uint64_t size = 0;
};

struct FileTransferState {
 public:
  // `download_folder`: base folder; when absent the user's Downloads folder is looked up at
  // each "start".
  explicit FileTransferState(std::optional<std::filesystem::path> download_folder);
  ~FileTransferState();
  FileTransferState(const FileTransferState&) = delete;
  FileTransferState& operator=(const FileTransferState&) = delete;

  std::mutex& mutex() { return mutex_; }

  void handle_message(std::string_view text);
  void handle_binary(std::span<const uint8_t> bytes);
  void write_chunk_at(uint64_t offset, std::span<const uint8_t> bytes);
  void finish_if_complete();
  // Drops the current transfer; its partial file stays, cut to the contiguous prefix.
  void reset();

  std::vector<std::string> take_outgoing();
  std::optional<CompletedFileTransfer> take_completed();

  // Read-only views for the handlers and tests.
  const std::optional<std::string>& id() const { return id_; }
  uint64_t received_bytes() const { return received_; }
  uint64_t size() const { return size_; }
  bool end_received() const { return end_received_; }
  bool receiving() const { return fd_ >= 0; }
  size_t pending_ranges() const { return ranges_.size(); }

 private:
  void start(const file_transfer::StartView& s);
  void cancel();
  void close_current(bool keep_partial);
  void store_count();
  void queue_progress();

  std::mutex mutex_;
  std::vector<std::string> outgoing_;
  std::optional<std::filesystem::path> download_folder_;
  std::optional<CompletedFileTransfer> completed_;

  // The current transfer.
  std::optional<std::string> id_;
  std::optional<std::string> name_;
  std::filesystem::path folder_;
  int dir_fd_ = -1;
  std::string part_name_, count_name_;
  int fd_ = -1;
  int count_fd_ = -1;
  uint64_t received_ = 0;
  uint64_t size_ = 0;
  uint64_t last_progress_ = 0;
  std::map<uint64_t, uint64_t> ranges_;
  bool end_received_ = false;
};

}  // namespace zvr

namespace zvr::file_transfer {
using zvr::CompletedFileTransfer;
using zvr::FileTransferState;
}  // namespace zvr::file_transfer
