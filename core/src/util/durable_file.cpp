#include "util/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "os/file_moves.h"

namespace zvr::util {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FileFailure failed(std::string step, const std::filesystem::path& path, int err) {
  return FileFailure{std::move(step), path, err != 0 ? err : EIO, {}};
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ".<name>.<16 hex digits>.tmp": hidden, and never a name anyone could plant ahead.
std::string temporary_name(const std::string& name) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out = "." + name + ".";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + ".tmp";
}

// The folder, made when missing. The parts above it are made first, so that an error names the
// part that really could not be made (a file standing in the way, no permission).
std::optional<FileFailure> make_folder(const std::filesystem::path& folder) {
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      // Name the first part that is missing or not a folder.
      std::filesystem::path part;
      for (const auto& piece : parent) {
        part /= piece;
        std::error_code probe;
        if (!std::filesystem::is_directory(part, probe)) break;
      }
      return failed("cannot create", part.empty() ? parent : part, ec.value());
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed("cannot create", folder, errno);
  return std::nullopt;
}

}  // namespace

std::string FileFailure::message() const {
  if (error == 0) return path.string() + " " + detail;
  return step + " " + path.string() + ": " + std::strerror(error);
}

std::variant<Written, FileFailure> write_durable_file(const std::filesystem::path& file, std::string_view content,
                                                      Existing existing) {
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (auto f = make_folder(folder)) return *f;
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return failed("cannot open", folder, errno);

  const std::string name = file.filename().string();
  const std::string temp = temporary_name(name);
  if (temp.empty()) return FileFailure{"cannot create", folder, 0, "has no random bytes for a temporary name"};
  int written_err = 0;
  {
    Fd out{::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return failed("cannot create", folder / temp, errno);
    if (!write_all(out.fd, content)) written_err = errno ? errno : EIO;
    else if (::fsync(out.fd) != 0) written_err = errno;
  }
  if (written_err != 0) {
    ::unlinkat(dir.fd, temp.c_str(), 0);
    return failed("cannot write", folder / temp, written_err);
  }
  int moved = existing == Existing::Replace
                  ? (::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) == 0 ? 0 : errno)
                  : os::move_without_replacing(dir.fd, temp.c_str(), name.c_str());
  if (moved != 0) {
    ::unlinkat(dir.fd, temp.c_str(), 0);
    if (moved == EEXIST && existing == Existing::Keep) return Written::NameTaken;
    return failed("cannot put in place", file, moved);
  }
  // The new name itself reaches the disk only with its folder.
  if (::fsync(dir.fd) != 0) return failed("cannot sync", folder, errno);
  return Written::Done;
}

std::variant<std::optional<BoundedText>, FileFailure> read_bounded_file(const std::filesystem::path& file,
                                                                        size_t limit) {
  // O_NONBLOCK: a fifo planted at the name must not hold the reader.
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<BoundedText>();
    if (errno == ELOOP) return FileFailure{"cannot open", file, 0, "is a link; refusing to read it"};
    return failed("cannot open", file, errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failed("cannot read", file, errno);
  if (!S_ISREG(st.st_mode)) return FileFailure{"cannot open", file, 0, "is not a regular file"};
  BoundedText out;
  char buf[16384];
  // One byte past the limit is enough to know the file is larger.
  while (out.bytes.size() <= limit) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot read", file, errno);
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  if (out.bytes.size() > limit) {
    out.bytes.resize(limit);
    out.whole = false;
  }
  return std::optional<BoundedText>(std::move(out));
}

}  // namespace zvr::util
