// ICE servers of a host peer connection: the page's `turnServers` argument, the built-in entries,
// and the URIs webrtcbin takes ("stun-server" and "add-turn-server").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "util/json.h"

namespace zvr {

// One ICE server as the page sends it. `urls` holds the one text or the list, in order.
struct TurnServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const TurnServerConfig&) const = default;
};

enum class IceCredentialType { Unspecified, Password };

// One entry of the connection's ICE server list (RTCIceServer). Absent user name or credential
// are empty texts. The credential is a secret: never log an entry or a URI built from it.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  IceCredentialType credential_type = IceCredentialType::Unspecified;
  bool operator==(const IceServer&) const = default;
};

// Reads the optional argument `key` of a page command's argument object with the strict rules
// of the command layer: missing or null = no list (inner nullopt); otherwise an array whose
// elements are objects {"urls", "username"?, "credential"?} or arrays [urls, username?,
// credential?]. A failure returns nullopt and is recorded in `args` (error_key() == key,
// error() == the reader's message).
// `doc` is the document `args` reads from.
std::optional<std::optional<std::vector<TurnServerConfig>>> read_turn_servers(
    const json::Document& doc, json::ObjectReader& args, std::string_view key = "turnServers");

// One entry per element, same order, credential type Password for every entry.
std::vector<IceServer> turn_configs_to_ice_servers(std::vector<TurnServerConfig> configs);

// The page's entries when it sent at least one; otherwise the built-in default TURN entry
// (none while ZVR_ICE_SERVERS_OVERRIDE is set).
std::vector<IceServer> resolve_ice_servers(std::optional<std::vector<TurnServerConfig>> configs);

// The entries every host peer connection starts with: the fixed STUN entry, or the list given
// in the environment variable ZVR_ICE_SERVERS_OVERRIDE when it is set. Its value is a JSON array
// read like `turnServers`; an empty value means no built-in entries at all (tests, CI). A value
// that cannot be read also gives none (never a public server by accident), with one log line.
std::vector<IceServer> builtin_ice_servers();

// The whole list of a host peer connection: builtin_ice_servers() then resolve_ice_servers().
std::vector<IceServer> host_ice_servers(std::optional<std::vector<TurnServerConfig>> configs);

// "stun:host[:port]" -> "stun://host:port" (port 3478 when absent).
Result<std::string> stun_server_uri(std::string_view url);

// "turn(s):host[:port][?transport=udp|tcp]" with a user name and password ->
// "turn(s)://user:pass@host:port[?transport=...]"; user and password are percent-encoded; the
// port defaults to 3478 (turn) or 5349 (turns). Control characters anywhere are refused. Error
// texts never contain the user name or the password.
Result<std::string> turn_server_uri(std::string_view url, std::string_view username,
                                    std::string_view credential);

// What webrtcbin is given: its one "stun-server" (the first usable stun: URL of the list) and one
// "add-turn-server" URI per usable turn:/turns: URL. Unusable URLs are left out, each with one
// log line that names neither user nor password.
struct WebrtcbinIceServers {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
};
WebrtcbinIceServers to_webrtcbin_ice_servers(const std::vector<IceServer>& servers);

}  // namespace zvr
