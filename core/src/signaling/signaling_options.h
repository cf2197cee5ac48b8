// Settings of the native signaling client. The defaults are the production values; tests shrink
// the intervals so that a back-off sequence takes seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zvr {

// Built-in endpoint; ZVR_SIGNALING_URL in the environment replaces it (self-hosting, tests).
inline constexpr const char* kDefaultSignalingUrl = "wss://signal.zavro.app/ws";
inline constexpr const char* kSignalingUrlEnv = "ZVR_SIGNALING_URL";

struct SignalingOptions {
  std::chrono::milliseconds ping_interval{30000};
  // One back-off "second": waits are 5, 10, 20, 40, 60, 60... of these.
  std::chrono::milliseconds backoff_unit{1000};
  // Covers connect, TLS handshake and WebSocket upgrade.
  std::chrono::milliseconds connect_limit{15000};
  // How long a restart gives the previous client to stop.
  std::chrono::milliseconds restart_wait{300};
  // Overrides the environment and the built-in endpoint when set.
  std::optional<std::string> endpoint;
};

// The URL a client started now would use: options.endpoint, else ZVR_SIGNALING_URL when set and
// non-empty, else the built-in one.
std::string effective_signaling_url(const SignalingOptions& options);

}  // namespace zvr
