// The debug log: "[<ms since epoch>] [<TAG>] <message>" to stderr and to ~/Zavro-debug.log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace zvr {

// Serialises the writers of the debug log file so that lines are never interleaved.
std::mutex& LOG_MUTEX();

// Never fails towards the caller: without a home folder or a writable file the line reaches stderr only.
void log_to_file(std::string_view tag, std::string_view message);

// The line as written, without its line feed. Exposed for tests.
std::string format_log_line(long long epoch_ms, std::string_view tag, std::string_view message);

}  // namespace zvr
