#include "debug_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>

namespace zvr {

std::mutex& LOG_MUTEX() {
  static std::mutex m;
  return m;
}

std::string format_log_line(long long epoch_ms, std::string_view tag, std::string_view message) {
  std::string line = "[";
  line += std::to_string(epoch_ms);
  line += "] [";
  line += tag;
  line += "] ";
  line += message;
  return line;
}

namespace {

// An empty variable counts as unset.
const char* home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return nullptr;
}

void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int open_log(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); }

}  // namespace

bool append_log_line(const std::string& path, std::string_view line, std::uint64_t limit) {
  int fd = open_log(path);
  if (fd < 0) return false;
  // The lock orders rotation between processes sharing the file; a writer that finds the name
  // already pointing at another file knows someone else rotated and simply reopens.
  ::flock(fd, LOCK_EX);
  struct stat held{};
  if (::fstat(fd, &held) == 0 && static_cast<std::uint64_t>(held.st_size) >= limit) {
    struct stat named{};
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      ::rename(path.c_str(), (path + ".1").c_str());
    }
    ::close(fd);  // also releases the lock
    fd = open_log(path);
    if (fd < 0) return false;
  }
  std::string data(line);
  data += '\n';
  write_all(fd, data);  // one write per line: O_APPEND keeps whole lines even across processes
  ::close(fd);
  return true;
}

void log_to_file(std::string_view tag, std::string_view message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (ms < 0) ms = 0;
  std::string line = format_log_line(ms, tag, message);
  line += '\n';
  write_all(STDERR_FILENO, line);

  const char* home = home_folder();
  if (!home) return;
  std::string path = home;
  if (path.back() != '/') path += '/';
  path += "Zavro-debug.log";
  line.pop_back();
  std::lock_guard lock(LOG_MUTEX());
  (void)append_log_line(path, line, kDebugLogLimitBytes);
}

}  // namespace zvr
