#include "support/process_resources.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zvr::test {

namespace {
size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
}  // namespace

ProcessResources process_resources() {
  ProcessResources r;
  r.fds = entries("/proc/self/fd");
  if (r.fds) --r.fds;  // the directory stream that lists them
  r.threads = entries("/proc/self/task");
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.rss_kb = std::stoul(line.substr(6));
  }
  return r;
}

std::string open_descriptors() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    }
    closedir(d);
  }
  return out;
}

}  // namespace zvr::test
