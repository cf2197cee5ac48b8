// Settings of the native signaling client. The defaults are the production values; tests shrink
// the intervals so that a back-off sequence takes seconds.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"

namespace zvr {

// Built-in endpoint; ZVR_SIGNALING_URL in the environment replaces it (self-hosting, tests).
inline constexpr const char* kDefaultSignalingUrl = "wss://signal.zavro.app/ws";
inline constexpr const char* kSignalingUrlEnv = "ZVR_SIGNALING_URL";

// A blocking source of the device key sent with each login (load_or_create_device_key for the
// programs). Run on the blocking pool.
using DeviceKeySource = std::function<Result<std::string>()>;

// A blocking name lookup: the addresses of `host` with `port` set. Throws
// boost::system::system_error (or another std::exception) when the name cannot be resolved.
using NameLookup =
    std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& host, const std::string& port)>;

struct SignalingOptions {
  std::chrono::milliseconds ping_interval{30000};
  // The server answers every ping: a connection on which nothing has arrived for
  // ping_interval + pong_timeout is dead (a stopped server, a half-open TCP connection) and is
  // treated like a dropped one.
  std::chrono::milliseconds pong_timeout{15000};
  // One back-off "second": waits are 5, 10, 20, 40, 60, 60... of these.
  std::chrono::milliseconds backoff_unit{1000};
  // The wait after the relay refused the login because the ID belongs to another device: asking
  // again soon cannot help (only a new ID or the relay's operator can), so the client asks rarely.
  // A restart (new ID, reconnect) cuts it short.
  std::chrono::milliseconds refused_wait{std::chrono::minutes(10)};
  // Covers name lookup, connect, TLS handshake and WebSocket upgrade.
  std::chrono::milliseconds connect_limit{15000};
  // How long a restart gives the previous client to stop.
  std::chrono::milliseconds restart_wait{300};
  // Overrides the environment and the built-in endpoint when set.
  std::optional<std::string> endpoint;
  // Largest incoming message kept: signaling messages are SDP-sized. A larger one is read past in
  // pieces and dropped, the connection stays.
  size_t max_message = 1024 * 1024;
  // Name lookup of the endpoint's host; empty means the system's resolver.
  NameLookup lookup;
  // Where the device key comes from; empty: logins carry no key (a relay that knows no keys).
  // While the source fails the client does not log in (a login without the key would leave the ID
  // to whoever logs in with one): it reports the failure and asks again at the next attempt.
  DeviceKeySource device_key;
};

// The URL a client started now would use: options.endpoint, else ZVR_SIGNALING_URL when set and
// non-empty, else the built-in one.
std::string effective_signaling_url(const SignalingOptions& options);

}  // namespace zvr
