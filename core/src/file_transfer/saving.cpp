/*
 * Two blocking helpers serve the host's own disk. describe_picked_files turns chosen paths into
 * JSON entries for the page, and save_received_bytes writes a received buffer into the receive
 * folder under a name claimed with O_EXCL, so nothing already there is replaced.
 * save_received_file caps the size and runs save_received_bytes on the blocking pool against the
 * Downloads folder.
 */
#include "file_transfer/saving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_transfer/names.h"
#include "file_transfer/protocol.h"
#include "file_transfer/receive_state.h"
#include "file_transfer/sender.h"
#include "os/downloads_folder.h"
#include "system/blocking.h"
#include "util/utf8.h"

namespace zvr::file_transfer {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")";
}

// Copies valid UTF-8 sequences as they are and replaces each invalid one with a fixed three-byte
// sequence, so the path can be placed in JSON as text.
std::string as_text(const std::string& s) {
  std::string out;
  util::for_each_code_point(s, [&](char32_t, std::string_view raw, bool valid) {
    out += valid ? std::string(raw) : std::string("\xEF\xBF\xBD");
  });
  return out;
}

}  // namespace

nlohmann::ordered_json describe_picked_files(const std::vector<std::string>& paths) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& path : paths) {
    struct stat st {};
    // stat follows links, so a link to a regular file is described with its target's size and
    // time.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || !util::is_valid_utf8(name)) continue;
    uint64_t modified = 0;
    if (st.st_mtim.tv_sec >= 0) {
      // Milliseconds since the epoch: for example, 1 s and 500000000 ns give 1500. Times before
      // the epoch are reported as 0.
      modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    }
    nlohmann::ordered_json entry;
    entry["name"] = std::string(name);
    entry["path"] = as_text(path);
    entry["size"] = static_cast<uint64_t>(st.st_size);
    entry["lastModified"] = modified;
    out.push_back(std::move(entry));
  }
  return out;
}

SaveResult save_received_bytes(const std::optional<fs::path>& base, const std::string& raw_name,
                               const std::vector<uint8_t>& bytes) {
  if (!base) return {std::nullopt, "無法取得下載資料夾: download directory is unavailable"};
  const fs::path folder = *base / kReceiveFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A link standing for the folder itself is followed (the user put it there); names inside are not.
  int dir = ec ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (!ec) ec = std::error_code(errno, std::generic_category());
    return {std::nullopt, "無法建立接收資料夾: " + ec.message()};
  }
  const std::string name = sanitize_received_file_name(raw_name);
  int fd = -1;
  // Each candidate is created with O_EXCL and O_NOFOLLOW, so an existing file or link at that name
  // makes the attempt fail. claim_free_name then tries the next candidate, which is prefixed with
  // a new transfer id.
  NameChoice choice = claim_free_name(
      name, kSaveNumberedNames, [](std::string_view n) { return new_transfer_id() + "-" + std::string(n); },
      [&](const std::string& candidate) {
        fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd >= 0 ? 0 : errno;
      });
  if (!choice.name) {
    ::close(dir);
    return {std::nullopt, "無法儲存接收檔案: " + errno_text(choice.error)};
  }
  size_t done = 0;
  // Loops over partial writes until every byte is written; EINTR is retried.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      // The file is ours (made just now): leave no truncated copy behind.
      ::unlinkat(dir, choice.name->c_str(), 0);
      ::close(dir);
      return {std::nullopt, "無法儲存接收檔案: " + errno_text(err)};
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  ::close(dir);
  return {folder / *choice.name, {}};
}

boost::asio::awaitable<CommandOutcome> save_received_file(std::shared_ptr<CoreEngine> engine, std::string name,
                                                          std::vector<uint8_t> bytes) {
  // The cap is checked before the bytes are moved into the job, so an oversized buffer never
  // reaches the pool.
  if (bytes.size() > kMaxInMemoryFile) {
    co_return CommandOutcome::failure("無法儲存接收檔案: file exceeds " + std::to_string(kMaxInMemoryFile) + " bytes");
  }
  auto job = [name = std::move(name), bytes = std::move(bytes)] {
    // The Downloads folder is looked up inside the job, on the blocking pool.
    return save_received_bytes(os::downloads_folder(), name, bytes);
  };
  SaveResult r = co_await system::on_blocking_pool(*engine, std::move(job));
  if (!r.path) co_return CommandOutcome::failure(r.error);
  co_return CommandOutcome::success(as_text(r.path->string()));
}

}  // namespace zvr::file_transfer
