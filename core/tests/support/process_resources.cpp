#include "support/process_resources.h"

#include <dirent.h>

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

}  // namespace zvr::test
