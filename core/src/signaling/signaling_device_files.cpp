#include "signaling/signaling_device_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/file_moves.h"

namespace zvr {

namespace {

CoreError failed(const std::string& what, const std::filesystem::path& file, int err) {
  return CoreError::storage(what + " " + file.string() + ": " + std::strerror(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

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

}  // namespace

Result<std::filesystem::path> device_state_folder() {
  // Relative values are to be ignored, like unset ones.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::filesystem::path(state) / "zavro";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "state" / "zavro";
  return CoreError::storage("no state folder: neither XDG_STATE_HOME nor HOME is set");
}

Result<std::optional<std::string>> read_device_file(const std::filesystem::path& file, size_t max_size) {
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return CoreError::storage(file.string() + " is a link; refusing to read it");
    return failed("cannot open", file, errno);
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return failed("cannot read", file, errno);
  if (!S_ISREG(st.st_mode)) return CoreError::storage(file.string() + " is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_size)
    return CoreError::storage(file.string() + " is larger than " + std::to_string(max_size) + " bytes");
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot read", file, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_size)
      return CoreError::storage(file.string() + " is larger than " + std::to_string(max_size) + " bytes");
  }
  return std::optional<std::string>(std::move(out));
}

Result<bool> write_device_file(const std::filesystem::path& file, const std::string& content, bool replace) {
  const std::filesystem::path folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed("cannot create", folder, errno);
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return failed("cannot open", folder, errno);

  const std::string name = file.filename().string();
  const std::string temp = temporary_name(name);
  if (temp.empty()) return CoreError::storage("no random bytes for a temporary name");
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
  int moved = replace ? (::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) == 0 ? 0 : errno)
                      : os::move_without_replacing(dir.fd, temp.c_str(), name.c_str());
  if (moved != 0) {
    ::unlinkat(dir.fd, temp.c_str(), 0);
    if (moved == EEXIST && !replace) return false;
    return failed("cannot put in place", file, moved);
  }
  // The new name itself must reach the disk before anyone relies on it.
  if (::fsync(dir.fd) != 0) return failed("cannot sync", folder, errno);
  return true;
}

}  // namespace zvr
