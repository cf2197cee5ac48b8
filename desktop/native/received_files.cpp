#include "received_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zvr::desktop {

std::string ReceivedFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard g(m);
  if (fd < 0) return "the file was closed";
  const uint64_t n = bytes.size();
  if (offset > size || n > size - offset) return "piece beyond the declared size";
  uint64_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::error_code(errno, std::generic_category()).message();
    done += static_cast<uint64_t>(w);
  }
  written += n;
  return {};
}

void ReceivedFile::close_and_remove() {
  if (fd >= 0) {
    ::close(fd);
    ::unlinkat(dir, partial.c_str(), 0);
    fd = -1;
  }
  if (dir >= 0) ::close(dir);
  dir = -1;
}

std::optional<uint32_t> ReceivedFiles::add(std::shared_ptr<ReceivedFile> f) {
  std::lock_guard g(m_);
  if (open_.size() >= kMaxReceivedFiles) return std::nullopt;
  uint32_t h = next_++;
  open_[h] = std::move(f);
  return h;
}

std::shared_ptr<ReceivedFile> ReceivedFiles::get(uint32_t h) {
  std::lock_guard g(m_);
  auto it = open_.find(h);
  return it == open_.end() ? nullptr : it->second;
}

std::shared_ptr<ReceivedFile> ReceivedFiles::get_with_key(uint32_t h, std::string_view key) {
  auto f = get(h);
  if (!f || f->key.empty() || f->key.size() != key.size()) return nullptr;
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(f->key[i] ^ key[i]);
  return diff == 0 ? f : nullptr;
}

std::shared_ptr<ReceivedFile> ReceivedFiles::take(uint32_t h) {
  std::lock_guard g(m_);
  auto it = open_.find(h);
  if (it == open_.end()) return nullptr;
  auto f = std::move(it->second);
  open_.erase(it);
  return f;
}

ReceivedFiles& received_files() {
  static ReceivedFiles files;
  return files;
}

}  // namespace zvr::desktop
