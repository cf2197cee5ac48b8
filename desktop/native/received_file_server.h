// The loopback endpoint through which the window's page hands the files it receives to the
// program, as binary request bodies (no text encoding on the way):
//   POST http://127.0.0.1:<port>/received/<handle>/<key>?offset=<n>
// Only the program's own page (its origin) holding the file's random key writes, only within the
// file's declared size, and only into the partial file opened for it; nothing else is served.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zvr {
class CoreEngine;
}

namespace zvr::desktop {

// Largest body of one write.
inline constexpr size_t kMaxReceivedPiece = 16 * 1024 * 1024;
// Connections served at once; more are closed at once.
inline constexpr int kMaxWriterConnections = 8;

// "http://127.0.0.1:<port>", listening from the first call on; nullopt when no socket could be had.
std::optional<std::string> received_file_endpoint(const std::shared_ptr<CoreEngine>& engine);

// The parts of a write's target, or nullopt when it is not one.
struct WriteTarget {
  uint32_t handle = 0;
  std::string key;
  uint64_t offset = 0;
};
std::optional<WriteTarget> parse_write_target(std::string_view target);

}  // namespace zvr::desktop
