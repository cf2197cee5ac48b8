// What this process holds right now, from /proc: open file descriptors, threads, resident memory.
#pragma once

#include <cstddef>

namespace zvr::test {

struct ProcessResources {
  size_t fds = 0;
  size_t threads = 0;
  size_t rss_kb = 0;
};

ProcessResources process_resources();

}  // namespace zvr::test
