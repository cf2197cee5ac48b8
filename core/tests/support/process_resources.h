// What this process holds right now, from /proc: open file descriptors, threads, resident memory.
#pragma once

#include <cstddef>
#include <string>

namespace zvr::test {

struct ProcessResources {
  size_t fds = 0;
  size_t threads = 0;
  size_t rss_kb = 0;
};

ProcessResources process_resources();

// What each open descriptor names, one per line ("3 socket:[1234] udp 127.0.0.1:40000" for an
// internet socket): tells a failure which one is left, and whose it is by its port.
std::string open_descriptors();

}  // namespace zvr::test
