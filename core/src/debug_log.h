// The debug log: "[<ms since epoch>] [<TAG>] <message>" to stderr and to ~/Zavro-debug.log.
// The file is bounded: once it holds kDebugLogLimitBytes it becomes Zavro-debug.log.1 (replacing
// the previous one) and a fresh file starts, so the two together stay under twice the limit.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zvr {

// Serialises the writers of the debug log file so that lines are never interleaved.
std::mutex& LOG_MUTEX();

// Never fails towards the caller: without a home folder or a writable file the line reaches stderr only.
void log_to_file(std::string_view tag, std::string_view message);

inline constexpr std::uint64_t kDebugLogLimitBytes = 8u << 20;

// Appends `line` (with its line feed) to the log file at `path`, first moving a file that already
// holds `limit` bytes to `path` + ".1". Exposed for tests; false when the file cannot be written.
bool append_log_line(const std::string& path, std::string_view line, std::uint64_t limit);

// The line as written, without its line feed. Exposed for tests.
std::string format_log_line(long long epoch_ms, std::string_view tag, std::string_view message);

}  // namespace zvr
