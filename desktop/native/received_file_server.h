// The loopback endpoint through which the window's page hands the files it receives to the
// program, as binary request bodies (no text encoding on the way):
//   POST http://127.0.0.1:<port>/received/<handle>/<key>?offset=<n>
// Only the program's own page (its origin) holding the file's random key writes, only within the
// file's declared size, and only into the partial file opened for it; nothing else is served.
//
// Any local process can connect, so connections cost the page nothing until they show the key: a
// connection takes one of the writer's slots only for a request whose head arrived with a file's
// key, and only while that request is served. Connections that have sent nothing are few and
// short-lived: their first head has a short bound, and beyond a cap the oldest of them is closed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zvr {
class CoreEngine;
}

namespace zvr::desktop {

// Requests served at once (body read and disk write); a further keyed request waits for one.
inline constexpr int kMaxWriterConnections = 8;
// Connections waiting for their first request head; one more closes the oldest of them.
inline constexpr int kMaxSilentConnections = 32;
// A new connection that has not sent its first request head by then is not the page's.
inline constexpr std::chrono::seconds kFirstHeadLimit{5};
// A body that makes no progress for this long, or a kept connection idle for it, is let go.
inline constexpr std::chrono::seconds kIdleLimit{30};

// "http://127.0.0.1:<port>", listening from the first call on; nullopt when no socket could be had.
std::optional<std::string> received_file_endpoint(const std::shared_ptr<CoreEngine>& engine);

}  // namespace zvr::desktop
