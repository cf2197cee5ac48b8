// The files the window's page is receiving, by handle: each a hidden partial file in the receive
// folder (held open, links not followed) that only the holder of its random key may write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zvr::desktop {

// At most this many received files are open at once.
inline constexpr size_t kMaxReceivedFiles = 4;

struct ReceivedFile {
  int dir = -1;
  int fd = -1;
  std::filesystem::path folder;
  std::string partial;
  std::string name;
  // What a writer must show to write this file (random, never logged).
  std::string key;
  uint64_t size = 0;
  uint64_t written = 0;
  std::mutex m;  // one write, finish or abort at a time

  // Writes `bytes` at `offset`, within the declared size; an error text, empty on success.
  std::string write_at(uint64_t offset, std::span<const uint8_t> bytes);
  void close_and_remove();
  ~ReceivedFile() { close_and_remove(); }
};

class ReceivedFiles {
 public:
  std::optional<uint32_t> add(std::shared_ptr<ReceivedFile> f);
  std::shared_ptr<ReceivedFile> get(uint32_t h);
  // The file of handle `h` when `key` is its key (compared in constant time).
  std::shared_ptr<ReceivedFile> get_with_key(uint32_t h, std::string_view key);
  std::shared_ptr<ReceivedFile> take(uint32_t h);

 private:
  std::mutex m_;
  std::map<uint32_t, std::shared_ptr<ReceivedFile>> open_;
  uint32_t next_ = 1;
};

ReceivedFiles& received_files();

}  // namespace zvr::desktop
