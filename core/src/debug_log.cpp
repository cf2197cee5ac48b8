#include "debug_log.h"

#include <fcntl.h>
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

}  // namespace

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
  std::lock_guard lock(LOG_MUTEX());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, line);  // one write per line: O_APPEND keeps whole lines even across processes
  ::close(fd);
}

}  // namespace zvr
