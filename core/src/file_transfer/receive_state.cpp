/*
 * Receives one file at a time over a control channel. handle_message parses text messages: "start"
 * opens a hidden partial file plus a sidecar that holds its contiguous byte count and queues a
 * "resume" reply, "end" marks the sender done, and "cancel" deletes the partial. Binary chunks go
 * through handle_binary to write_chunk_at, which writes at the chunk's offset, folds out-of-order
 * pieces into the contiguous count and queues progress. finish_if_complete moves the partial to a
 * free final name once both "end" and every byte are in. Replies are only queued in outgoing_ for
 * the caller to drain, and close_current returns all per-transfer state to idle.
 */
#include "file_transfer/receive_state.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>

#include "file_transfer/names.h"
#include "file_transfer/protocol.h"
#include "os/downloads_folder.h"
#include "os/file_moves.h"

namespace zvr::file_transfer {

namespace fs = std::filesystem;

// Wraps a parsed start message so the header can declare the private start method with only a
// forward declaration.
struct StartView {
  const message::Start& m;
};

// A failure of create_directories or open is reported through error, with fd left at -1; on
// success the caller owns fd. The folder is opened without O_NOFOLLOW, so a link standing for the
// folder itself is followed.
ReceiveFolder open_receive_folder(const fs::path& base, bool create) {
  ReceiveFolder r;
  r.path = base / kReceiveFolderName;
  if (create) fs::create_directories(r.path, r.error);
  if (!r.error) {
    r.fd = ::open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r.fd < 0) r.error = std::error_code(errno, std::generic_category());
  }
  return r;
}

namespace {

void out_line(const std::string& s) { std::cout << s + "\n" << std::flush; }
void err_line(const std::string& s) { std::cerr << s + "\n" << std::flush; }
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")"; }

// Sets fd to -1 after closing, so close_current can call this for every descriptor without closing
// any of them twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Opens a regular file inside `dir` without following a link at its name and without blocking
// on a FIFO planted there.
int open_regular_at(int dir, const std::string& name, int flags, int* err) {
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st {};
  // If fstat itself fails, st stays zeroed and the error reported is EINVAL; a directory at the
  // name gives EISDIR.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Parses the leading decimal digits of the sidecar file, stopping at the first non-digit, such as
// the newline that store_count writes. Returns nullopt when the file is missing, empty or starts
// with a non-digit, or when the value overflows 64 bits.
std::optional<uint64_t> read_count(int dir, const std::string& name) {
  int err = 0;
  int fd = open_regular_at(dir, name, O_RDONLY, &err);
  if (fd < 0) return std::nullopt;
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  uint64_t v = 0;
  bool any = false;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    uint64_t next = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    // If v * 10 + digit wrapped around, dividing the result by 10 no longer gives back v.
    if (next / 10 != v) return std::nullopt;
    v = next;
    any = true;
  }
  return any ? std::optional<uint64_t>(v) : std::nullopt;
}

// Repeats pwrite until all n bytes are written, advancing the pointer and offset by each partial
// write. EINTR is retried, and any other errno is returned through err. pwrite ignores the file
// position, so writes at different offsets need no seeking.
bool write_all_at(int fd, const uint8_t* p, size_t n, uint64_t offset, int* err) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

// The receive folder under the given base, else the platform's Downloads folder.
struct FolderResult {
  int fd = -1;
  fs::path path;
  std::string failure;
};
// An explicitly given base wins; otherwise the Downloads folder is looked up on each call. On
// failure fd stays -1 and failure holds the text that start logs.
FolderResult channel_receive_folder(const std::optional<fs::path>& base_given) {
  FolderResult r;
  std::optional<fs::path> base = base_given ? base_given : os::downloads_folder();
  if (!base) {
    r.failure = "download directory is unavailable";
    return r;
  }
  ReceiveFolder folder = open_receive_folder(*base);
  r.fd = folder.fd;
  r.path = folder.path;
  if (folder.error) r.failure = "failed to create receive directory " + quoted(r.path) + ": " + folder.error.message();
  return r;
}

}  // namespace
}  // namespace zvr::file_transfer

namespace zvr {
using namespace file_transfer;
namespace fs = std::filesystem;

FileTransferState::FileTransferState(std::optional<fs::path> download_folder)
    : download_folder_(std::move(download_folder)) {}

// Destruction keeps the partial file, cut to the contiguous prefix, so a later "start" can resume
// it.
FileTransferState::~FileTransferState() { close_current(true); }

// Hands the queued replies to the caller and leaves the queue empty.
std::vector<std::string> FileTransferState::take_outgoing() { return std::exchange(outgoing_, {}); }

std::optional<CompletedFileTransfer> FileTransferState::take_completed() { return std::exchange(completed_, {}); }

// Text that does not parse is ignored, and "start" always applies. For example, an "end" without
// an id applies to whatever transfer is current, while an "end" with id "a" is dropped when the
// current id is "b".
void FileTransferState::handle_message(std::string_view text) {
  auto msg = parse_control_message(text);
  if (!msg) return;
  // "end" and "cancel" apply unless both sides carry an id and the ids differ.
  auto applies = [&](const std::optional<std::string>& id) { return !id || !id_ || *id == *id_; };
  if (auto* s = std::get_if<message::Start>(&*msg)) {
    start(StartView{*s});
  } else if (auto* e = std::get_if<message::End>(&*msg)) {
    if (!applies(e->id)) return;
    end_received_ = true;
    // An "end" may arrive before the last chunks; in that case the flag waits until write_chunk_at
    // fills the count.
    finish_if_complete();
  } else if (auto* c = std::get_if<message::Cancel>(&*msg)) {
    if (!applies(c->id)) return;
    cancel();
  }
}

void FileTransferState::start(const file_transfer::StartView& view) {
  const message::Start& m = view.m;
  // The transfer being replaced keeps its partial file for a later resume.
  close_current(true);

  // Logs the reason, drops any half-set state (keeping whatever partial exists) and queues a
  // "cancel" so the sender stops.
  auto fail = [&](const std::string& why) {
    err_line("[file-transfer] Failed to start receiving " + m.name + ": " + why);
    close_current(true);
    outgoing_.push_back(cancel_message(m.id));
  };

  FolderResult folder = channel_receive_folder(download_folder_);
  if (folder.fd < 0) return fail(folder.failure);
  dir_fd_ = folder.fd;
  folder_ = folder.path;

  const std::string name = sanitize_file_name(m.name);
  // The key comes from the sender's fingerprint when one is given, else from the sanitized name
  // and the size, so the same file sent again maps to the same partial. For example, "a.txt" with
  // 10 bytes and no fingerprint keys off "a.txt-10".
  const std::string key = partial_key(m.fingerprint ? *m.fingerprint : name + "-" + std::to_string(m.size));
  part_name_ = "." + key + ".part";
  count_name_ = part_name_ + ".len";

  // Resume offset: the gap-free count the sidecar vouches for, never more than the partial holds.
  uint64_t offset = 0;
  struct stat st {};
  if (::fstatat(dir_fd_, part_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // A partial longer than the announced size cannot belong to this file, so it and its sidecar
    // are removed and the transfer starts at 0.
    if (length > m.size) {
      ::unlinkat(dir_fd_, part_name_.c_str(), 0);
      ::unlinkat(dir_fd_, count_name_.c_str(), 0);
    } else {
      // For example, a 5000-byte partial with a sidecar of 4096 resumes at 4096, and a 3000-byte
      // partial with the same sidecar resumes at 3000. A missing or unreadable sidecar gives 0.
      offset = std::min(length, read_count(dir_fd_, count_name_).value_or(0));
    }
  }

  int err = 0;
  fd_ = open_regular_at(dir_fd_, part_name_, O_WRONLY | O_CREAT, &err);
  if (fd_ < 0) {
    // part_name_ is cleared before fail, so close_current neither truncates nor records a count
    // for a file that was never opened.
    part_name_.clear();
    return fail("failed to open receive file " + quoted(folder_ / ("." + key + ".part")) + ": " + errno_text(err));
  }
  // Truncating to the offset discards any bytes past the trusted prefix, so the file ends exactly
  // where the resume reply points.
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
    err = errno;
    const fs::path p = folder_ / part_name_;
    part_name_.clear();
    return fail("failed to seek receive file " + quoted(p) + ": " + errno_text(err));
  }
  // If the sidecar cannot be opened, count_fd_ stays negative and store_count does nothing; the
  // transfer still proceeds.
  count_fd_ = open_regular_at(dir_fd_, count_name_, O_WRONLY | O_CREAT, &err);

  id_ = m.id;
  name_ = name;
  received_ = offset;
  size_ = m.size;
  ranges_.clear();
  end_received_ = false;
  last_progress_ = offset;
  // Records the starting count at once, so the sidecar matches the truncated partial.
  store_count();

  // The resume reply tells the sender the offset to send from.
  outgoing_.push_back(resume_message(id_, offset));
  out_line("[file-transfer] Started receiving file: " + quoted(folder_ / name) + " (" + std::to_string(offset) +
           " / " + std::to_string(m.size) + " bytes)");
}

void FileTransferState::cancel() {
  // Unlike reset, destruction or a replacing "start", cancel deletes the partial and its sidecar.
  close_current(false);
}

void FileTransferState::reset() { close_current(true); }

// Every transfer leaves through here, so all three descriptors are closed and every field returns
// to its idle value. With keep_partial false, the partial and sidecar are unlinked instead of
// trimmed.
void FileTransferState::close_current(bool keep_partial) {
  if (dir_fd_ >= 0 && !part_name_.empty()) {
    if (keep_partial) {
      // Bytes beyond the gap-free prefix cannot be trusted by a later resume.
      if (fd_ >= 0) (void)::ftruncate(fd_, static_cast<off_t>(received_));
      store_count();
    } else {
      ::unlinkat(dir_fd_, part_name_.c_str(), 0);
      ::unlinkat(dir_fd_, count_name_.c_str(), 0);
    }
  }
  close_fd(fd_);
  close_fd(count_fd_);
  close_fd(dir_fd_);
  id_.reset();
  name_.reset();
  folder_.clear();
  part_name_.clear();
  count_name_.clear();
  received_ = 0;
  size_ = 0;
  last_progress_ = 0;
  ranges_.clear();
  end_received_ = false;
}

void FileTransferState::store_count() {
  if (count_fd_ < 0) return;
  char buf[24];
  // Twenty zero-padded digits plus a newline (21 bytes) fit any uint64 and always overwrite the
  // whole previous value at offset 0, so no stale digits remain.
  int n = std::snprintf(buf, sizeof buf, "%020llu\n", static_cast<unsigned long long>(received_));
  int err = 0;
  (void)write_all_at(count_fd_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), 0, &err);
}

// A payload that is not a framed chunk is treated as raw bytes that follow the current count.
void FileTransferState::handle_binary(std::span<const uint8_t> bytes) {
  if (auto frame = parse_chunk_frame(bytes)) {
    write_chunk_at(frame->offset, frame->payload);
  } else {
    write_chunk_at(received_, bytes);
  }
}

void FileTransferState::write_chunk_at(uint64_t offset, std::span<const uint8_t> bytes) {
  // Data that arrives with no open transfer, or at or past the announced size, is dropped; bytes
  // beyond size_ are clipped off.
  if (fd_ < 0 || offset >= size_) return;
  const uint64_t n = std::min<uint64_t>(bytes.size(), size_ - offset);
  if (n == 0) return;
  const uint64_t end = offset + n;
  const bool absorbs = offset <= received_;
  auto existing = ranges_.find(offset);
  // An out-of-order piece at a new start offset is refused once kMaxPendingRanges pieces already
  // wait. A piece that extends an existing start offset is still taken.
  if (!absorbs && existing == ranges_.end() && ranges_.size() >= kMaxPendingRanges) return;
  if (absorbs && end <= received_) return;  // already present

  int err = 0;
  if (!write_all_at(fd_, bytes.data(), static_cast<size_t>(n), offset, &err)) {
    err_line("[file-transfer] Failed to write binary chunk: " + errno_text(err));
    return;
  }
  const uint64_t before = received_;
  // Example: received_ is 100 and {200:250} is pending. A chunk of 100 bytes at 100 sets received_
  // to 200, then the loop below swallows {200:250} and received_ becomes 250. A chunk of 40 bytes
  // at 80 also absorbs, since it overlaps the count.
  if (absorbs) {
    received_ = end;
  } else if (existing != ranges_.end()) {
    existing->second = std::max(existing->second, end);
  } else {
    ranges_.emplace(offset, end);
  }
  // Every piece that starts at or below the count extends it (overlaps included).
  while (!ranges_.empty() && ranges_.begin()->first <= received_) {
    received_ = std::max(received_, ranges_.begin()->second);
    ranges_.erase(ranges_.begin());
  }
  // The sidecar and the progress reply are refreshed only when the count reaches the size or has
  // grown by at least kProgressStep since the last report. For example, with a 65536 step, going
  // from 0 to 70000 reports, and going from 70000 to 100000 does not.
  if (received_ != before && (received_ == size_ || received_ - last_progress_ >= kProgressStep)) {
    last_progress_ = received_;
    store_count();
    outgoing_.push_back(progress_message(id_, name_, received_, size_));
  }
  finish_if_complete();
}

void FileTransferState::finish_if_complete() {
  // Either order works: whichever of the last chunk and the "end" message comes second triggers
  // the move.
  if (!end_received_ || received_ != size_ || part_name_.empty() || dir_fd_ < 0) return;
  // The partial's descriptor is closed before the move. The sidecar is removed only after the move
  // succeeds.
  close_fd(fd_);
  const std::string name = name_.value_or(std::string(kFallbackName));
  // Never replace what stands at a name: claim the first free one atomically.
  NameChoice choice = claim_free_name(
      name, kReceiverNumberedNames,
      [](std::string_view n) { return std::string(n) + " (" + new_transfer_id() + ")"; },
      [&](const std::string& candidate) {
        return os::move_without_replacing(dir_fd_, part_name_.c_str(), candidate.c_str());
      });
  if (!choice.name) {
    err_line("[file-transfer] Failed to finalize " + quoted(folder_ / name) + ": " + errno_text(choice.error));
    // On failure, the partial stays under its hidden name and the transfer state stays as it was.
    return;
  }
  const fs::path final_path = folder_ / *choice.name;
  ::unlinkat(dir_fd_, count_name_.c_str(), 0);
  out_line("[file-transfer] Finished receiving file: " + quoted(final_path));
  completed_ = CompletedFileTransfer{*choice.name, final_path, received_};
  outgoing_.push_back(complete_message(id_, name_, "Downloads/Zavro-transfers/" + *choice.name, received_));
  part_name_.clear();  // nothing left to cut or delete
  // close_current now sees an empty part_name_, so it only releases descriptors and fields and
  // leaves the moved file untouched.
  close_current(true);
}

}  // namespace zvr
