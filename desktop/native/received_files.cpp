#include "received_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <charconv>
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

constexpr size_t kIdHexDigits = 32;

// The declared size a name of the writer's pattern carries (".zvr-window-<id>-<size>.part").
std::optional<uint64_t> declared_size_of(std::string_view n) {
  if (!n.starts_with(kPartialPrefix) || !n.ends_with(kPartialSuffix)) return std::nullopt;
  n.remove_prefix(kPartialPrefix.size());
  n.remove_suffix(kPartialSuffix.size());
  if (n.size() < kIdHexDigits + 2 || n[kIdHexDigits] != '-') return std::nullopt;
  for (char c : n.substr(0, kIdHexDigits)) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return std::nullopt;
  }
  std::string_view digits = n.substr(kIdHexDigits + 1);
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return size;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// `fd` is still the file at `name` in `dir`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat by_fd {}, by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(by_fd, by_name);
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
    // Removed while still held, so no other program's clean-up ever meets it unheld.
    ::unlinkat(dir, partial.c_str(), 0);
    ::close(fd);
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
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto id = random_hex(kIdHexDigits / 2);
    auto key = random_hex(32);
    if (!id || !key) return {nullptr, std::string(kReceiveError) + "no random bytes for the file's key"};
    f->partial = std::string(kPartialPrefix) + *id + "-" + std::to_string(size) + std::string(kPartialSuffix);
    f->key = *key;
    const int fd = ::openat(f->dir, f->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return {nullptr, std::string(kReceiveError) + errno_text(errno)};
    // Held while it is received: another running program's start-up clean-up leaves it alone. A
    // file system without these locks still receives (and such a clean-up removes nothing there).
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool taken = !locked && errno == EWOULDBLOCK;
    // Such a clean-up took it in the moment between its creation and its lock: another name.
    if (taken || !still_named(f->dir, f->partial, fd)) {
      ::close(fd);
      continue;
    }
    f->fd = fd;
    return {f, {}};
  }
  return {nullptr, std::string(kReceiveError) + "no partial file could be kept"};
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
  // Write errors a file system reports only at close show on a duplicate's close; the file itself
  // stays open, and held, until it has its name.
  const int fd = std::exchange(file.fd, -1);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } hold{fd};
  const int probe = ::dup(fd);
  if (probe < 0 || ::close(probe) != 0) return {std::nullopt, std::string(kReceiveError) + errno_text(errno) + kept};
  // The partial takes the first free name; an existing file is never replaced.
  file_transfer::NameChoice choice = file_transfer::claim_free_name(
      file.name, file_transfer::kSaveNumberedNames,
      [](std::string_view n) { return file_transfer::new_transfer_id() + "-" + std::string(n); },
      [&](const std::string& candidate) {
        return os::move_without_replacing(file.dir, file.partial.c_str(), candidate.c_str());
      });
  // Unmoved, it stays where it is at its full size, which the start-up clean-up never removes.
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
  std::vector<std::pair<std::string, uint64_t>> candidates;
  while (dirent* e = ::readdir(d)) {
    if (auto size = declared_size_of(e->d_name)) candidates.emplace_back(e->d_name, *size);
  }
  ::closedir(d);
  for (const auto& [name, declared] : candidates) {
    // A file channel's partial of the same shape has its count beside it: not the writer's.
    struct stat sidecar {};
    if (::fstatat(folder.fd, (name + ".len").c_str(), &sidecar, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only an unheld partial of this user's, still short of its declared size: a running receive
    // (of this program or another) holds its file, and a complete file whose move failed is kept.
    const bool leftover = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                          static_cast<uint64_t>(st.st_size) < declared &&
                          ::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(folder.fd, name, fd);
    if (leftover) ::unlinkat(folder.fd, name.c_str(), 0);
    ::close(fd);
  }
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
