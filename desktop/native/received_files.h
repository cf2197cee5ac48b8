// The files the window's page is receiving, by handle: each a hidden partial file in the receive
// folder (held open and locked, links not followed) that only the holder of its random key may
// write. They belong to the page load that opened them: a reload or a crashed page releases them,
// and a program that ended without finishing them leaves partial files that a later start
// removes; a partial file that a running program holds, or that is complete, is never removed.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zvr::desktop {

// At most this many received files are open at once.
inline constexpr size_t kMaxReceivedFiles = 4;
// Separate written ranges a file may have (pieces arrive in order; this bounds a hostile writer).
inline constexpr size_t kMaxWrittenRanges = 4096;
// The writer's partial files, in the receive folder: this prefix, a random id of 32 hex digits,
// "-", the declared size in decimal, and this suffix.
inline constexpr std::string_view kPartialPrefix = ".zvr-window-";
inline constexpr std::string_view kPartialSuffix = ".part";

struct ReceivedFile {
  int dir = -1;
  int fd = -1;
  std::filesystem::path folder;
  std::string partial;
  std::string name;
  // What a writer must show to write this file (random, never logged).
  std::string key;
  uint64_t size = 0;
  // Written byte ranges, start -> end, merged where they touch; no byte is written twice.
  std::map<uint64_t, uint64_t> written;
  uint64_t written_bytes = 0;
  uint64_t page_load = 0;  // the page load that opened it
  std::mutex m;            // one write, finish or abort at a time

  // Writes `bytes` at `offset`, within the declared size and over no byte written before; an
  // error text, empty on success (on a refusal nothing was written).
  std::string write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // Every byte of the declared size written, each exactly once.
  bool complete() const {
    return written_bytes == size && (size == 0 || (written.size() == 1 && written.begin()->first == 0));
  }
  void close_and_remove();
  ~ReceivedFile() { close_and_remove(); }
};

// Opens a new partial file for `name` (cleaned like every received name) of `size` bytes in
// `base`/Zavro-transfers, made when missing (a link standing for that folder is followed, as the
// file channels do). Blocking.
struct OpenedFile {
  std::shared_ptr<ReceivedFile> file;
  std::string error;  // the page's text, when `file` is null
};
OpenedFile open_received_in(const std::filesystem::path& base, const std::string& name, uint64_t size);

// With every byte written exactly once, moves the partial file to the first free name (never
// replacing anything, also where the file system has no atomic no-replace rename) and gives its
// full path. An incomplete file is removed; a complete one whose move fails stays on disk at its partial name (which the
// start-up clean-up keeps, being complete) and the error says where. Blocking; takes the file's lock.
struct FinishedFile {
  std::optional<std::filesystem::path> path;
  std::string error;
};
FinishedFile finish_received(ReceivedFile& file);

// Removes this writer's partial files left in `base`/Zavro-transfers by a program that ended
// before finishing them: regular files of this user named by the writer's pattern only, that no
// running program holds and that are still short of their declared size. Blocking.
void remove_leftover_partials(const std::filesystem::path& base);

class ReceivedFiles {
 public:
  // The current page load; a file opened for an older one is refused by add().
  uint64_t page_load();
  std::optional<uint32_t> add(std::shared_ptr<ReceivedFile> f, uint64_t page_load);
  std::shared_ptr<ReceivedFile> get(uint32_t h);
  // The file of handle `h` when `key` is its key (compared in constant time).
  std::shared_ptr<ReceivedFile> get_with_key(uint32_t h, std::string_view key);
  std::shared_ptr<ReceivedFile> take(uint32_t h);
  size_t open_count();

  // Where released files are closed and removed (the blocking pool); inline when unset.
  void set_release_executor(boost::asio::any_io_executor executor);
  // A new page load replaced the one before, or the page crashed: every open file is released.
  void page_gone();

 private:
  std::mutex m_;
  std::map<uint32_t, std::shared_ptr<ReceivedFile>> open_;
  uint32_t next_ = 1;
  uint64_t page_load_ = 1;
  std::optional<boost::asio::any_io_executor> release_on_;
};

ReceivedFiles& received_files();

}  // namespace zvr::desktop
