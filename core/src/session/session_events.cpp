/*
 * Writes each line, with its line end, to stdout or stderr and flushes at once, so readers see it
 * immediately.
 */
#include "session/session_events.h"

#include <cstdio>

namespace zvr::session {

void out_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace zvr::session
