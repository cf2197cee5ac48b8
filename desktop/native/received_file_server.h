// The loopback endpoint through which the window's page hands the files it receives to the
// program, as binary request bodies (no text encoding on the way):
//   POST http://127.0.0.1:<port>/received/<handle>/<key>?offset=<n>
// Only the program's own page (its origin) holding the file's random key writes, only within the
// file's declared size, and only into the partial file opened for it; nothing else is served.
//
// Only this user's processes are served: a connection from another user of the machine is closed
// as soon as it is accepted. Connections cost the page nothing until they show the key: one takes
// a slot of the writer only for a request whose head arrived with a file's key, and only while
// that request is served. A connection that sends nothing is let go by its own clock, never
// because others arrived: after a short grace when many are silent, else when its first head's
// bound runs out; so however many connect silently, one whose head is arriving stays.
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
// Silent connections (not a byte yet) kept beyond their grace; while more are silent, each one
// whose grace is over goes.
inline constexpr int kMaxSilentConnections = 32;
inline constexpr std::chrono::seconds kSilentGrace{1};
// Silent connections held at most; at this many the writer accepts no more until one goes (the
// system queues the newcomers meanwhile).
inline constexpr int kMaxUnheardConnections = 512;
// A new connection that has not sent its whole first request head by then is not the page's.
inline constexpr std::chrono::seconds kFirstHeadLimit{5};
// A body that makes no progress for this long, or a kept connection idle for it, is let go.
inline constexpr std::chrono::seconds kIdleLimit{30};

// "http://127.0.0.1:<port>", listening from the first call on; nullopt when no socket could be had.
std::optional<std::string> received_file_endpoint(const std::shared_ptr<CoreEngine>& engine);

}  // namespace zvr::desktop
