#include "received_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <system_error>

#include "file_transfer/names.h"
#include "file_transfer/protocol.h"
#include "file_transfer/receive_state.h"
#include "file_transfer/saving.h"
#include "os/file_moves.h"

namespace zvr::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReceiveError = "無法儲存接收檔案: ";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// `bytes` random bytes from the kernel's generator (through the crypto library), as hex.
std::optional<std::string> random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool is_partial_name(std::string_view n) {
  return n.size() > kPartialPrefix.size() + kPartialSuffix.size() && n.starts_with(kPartialPrefix) &&
         n.ends_with(kPartialSuffix);
}

}  // namespace

std::string ReceivedFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard g(m);
  if (fd < 0) return "the file was closed";
  const uint64_t n = bytes.size();
  if (offset > size || n > size - offset) return "piece beyond the declared size";
  if (n == 0) return {};
  const uint64_t end = offset + n;
  // The first range ending after this piece's start must begin at or after its end.
  auto next = written.upper_bound(offset);
  if (next != written.end() && next->first < end) return "piece overlaps bytes already written";
  auto before = next == written.begin() ? written.end() : std::prev(next);
  if (before != written.end() && before->second > offset) return "piece overlaps bytes already written";
  const bool joins_before = before != written.end() && before->second == offset;
  const bool joins_next = next != written.end() && next->first == end;
  if (!joins_before && !joins_next && written.size() >= kMaxWrittenRanges) return "too many separate pieces";
  uint64_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno_text(errno);
    done += static_cast<uint64_t>(w);
  }
  uint64_t new_end = end;
  if (joins_next) {
    new_end = next->second;
    written.erase(next);
  }
  if (joins_before) {
    before->second = new_end;
  } else {
    written[offset] = new_end;
  }
  written_bytes += n;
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

OpenedFile open_received_in(const fs::path& base, const std::string& name, uint64_t size) {
  auto f = std::make_shared<ReceivedFile>();
  file_transfer::ReceiveFolder folder = file_transfer::open_receive_folder(base);
  if (folder.fd < 0) return {nullptr, "無法建立接收資料夾: " + folder.error.message()};
  f->dir = folder.fd;
  f->folder = folder.path;
  f->name = file_transfer::sanitize_received_file_name(name);
  f->size = size;
  auto id = random_hex(16);
  auto key = random_hex(32);
  if (!id || !key) return {nullptr, std::string(kReceiveError) + "no random bytes for the file's key"};
  f->partial = std::string(kPartialPrefix) + *id + std::string(kPartialSuffix);
  f->key = *key;
  f->fd = ::openat(f->dir, f->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f->fd < 0) return {nullptr, std::string(kReceiveError) + errno_text(errno)};
  return {f, {}};
}

FinishedFile finish_received(ReceivedFile& file) {
  std::lock_guard g(file.m);
  if (file.fd < 0) return {std::nullopt, std::string(kReceiveError) + "the file was closed"};
  if (!file.complete()) {
    const std::string why = "incomplete file: " + std::to_string(file.written_bytes) + " of " +
                            std::to_string(file.size) + " bytes" +
                            (file.written.size() > 1 ? " (with gaps)" : "");
    file.close_and_remove();
    return {std::nullopt, std::string(kReceiveError) + why};
  }
  // From here the bytes are all there: whatever fails, they stay on disk.
  const fs::path partial_path = file.folder / file.partial;
  const std::string kept = " (the received bytes stay in \"" + partial_path.string() + "\")";
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return {std::nullopt, std::string(kReceiveError) + errno_text(errno) + kept};
  // The partial takes the first free name; an existing file is never replaced.
  file_transfer::NameChoice choice = file_transfer::claim_free_name(
      file.name, file_transfer::kSaveNumberedNames,
      [](std::string_view n) { return file_transfer::new_transfer_id() + "-" + std::string(n); },
      [&](const std::string& candidate) {
        return os::move_without_replacing(file.dir, file.partial.c_str(), candidate.c_str());
      });
  if (!choice.name) return {std::nullopt, std::string(kReceiveError) + errno_text(choice.error) + kept};
  return {file.folder / *choice.name, {}};
}

void remove_leftover_partials(const fs::path& base) {
  file_transfer::ReceiveFolder folder = file_transfer::open_receive_folder(base, false);
  if (folder.fd < 0) return;
  const int list_fd = ::dup(folder.fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(folder.fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(d)) {
    if (!is_partial_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(folder.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      leftovers.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  for (const auto& n : leftovers) ::unlinkat(folder.fd, n.c_str(), 0);
  ::close(folder.fd);
}

uint64_t ReceivedFiles::page_load() {
  std::lock_guard g(m_);
  return page_load_;
}

std::optional<uint32_t> ReceivedFiles::add(std::shared_ptr<ReceivedFile> f, uint64_t page_load) {
  std::lock_guard g(m_);
  if (page_load != page_load_ || open_.size() >= kMaxReceivedFiles) return std::nullopt;
  f->page_load = page_load;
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

size_t ReceivedFiles::open_count() {
  std::lock_guard g(m_);
  return open_.size();
}

void ReceivedFiles::set_release_executor(boost::asio::any_io_executor executor) {
  std::lock_guard g(m_);
  release_on_ = std::move(executor);
}

void ReceivedFiles::page_gone() {
  std::vector<std::shared_ptr<ReceivedFile>> gone;
  std::optional<boost::asio::any_io_executor> on;
  {
    std::lock_guard g(m_);
    ++page_load_;
    for (auto& [h, f] : open_) gone.push_back(std::move(f));
    open_.clear();
    on = release_on_;
  }
  if (gone.empty()) return;
  auto release = [gone = std::move(gone)] {
    for (const auto& f : gone) {
      std::lock_guard g(f->m);
      f->close_and_remove();
    }
  };
  if (on) {
    boost::asio::post(*on, std::move(release));
  } else {
    release();
  }
}

ReceivedFiles& received_files() {
  static ReceivedFiles files;
  return files;
}

}  // namespace zvr::desktop
