// The loopback endpoint through which the window's page hands the files it receives to the
// program, as binary request bodies (no text encoding on the way):
//   POST http://127.0.0.1:<port>/received/<handle>/<key>?offset=<n>
// Only the program's own page (its origin) holding the file's random key writes, only within the
// file's declared size, and only into the partial file opened for it; nothing else is served.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zvr {
class CoreEngine;
}

namespace zvr::desktop {
// Connections served at once; more are closed at once.
inline constexpr int kMaxWriterConnections = 8;

// "http://127.0.0.1:<port>", listening from the first call on; nullopt when no socket could be had.
std::optional<std::string> received_file_endpoint(const std::shared_ptr<CoreEngine>& engine);

}  // namespace zvr::desktop
