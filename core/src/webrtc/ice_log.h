// What the ICE library (libnice) says about STUN and TURN servers whose names do not resolve: it
// warns once per server address and transport, several times per connection. Its words go to the
// debug log (tag "ICE"); each connection says once, in plain words, which servers it goes
// without. Not for use outside src/webrtc/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zvr::webrtc {

// The summary line's beginning.
inline constexpr const char* kUnreachedServersLine = "[WebRTC] STUN/TURN servers not reached (their names did not resolve): ";

// Takes the ICE library's log messages; anything else it says goes on as before. Once per process.
void install_ice_log_handler();

// Follows one ICE agent (a NiceAgent) from its start: when it has gathered its candidates, the
// servers it could not resolve are named in one line. `stun_uri` is its STUN server
// ("stun://host:port"), which the library's message does not name.
void report_unresolved_servers(void* agent, std::string stun_uri);

// The line for `agent`'s unresolved servers, once: nothing when all resolved or it was said.
std::optional<std::string> take_unresolved_summary(uintptr_t agent, const std::string& stun_host);

// Forgets what was noted for `agent` (an address a new agent may take again).
void forget_unresolved(uintptr_t agent);

}  // namespace zvr::webrtc
