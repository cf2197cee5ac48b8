// ICE server entries and their translation into webrtcbin's URI forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"

namespace zvr::webrtc {

// One ICE server as the W3C RTCIceServer describes it. Absent user name or credential: empty.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool password_credential = false;  // credential type: password, else unspecified
  bool operator==(const IceServer&) const = default;
};

// What webrtcbin is given: one STUN server and any number of TURN servers.
struct IceUris {
  std::optional<std::string> stun;     // "stun://host:port"
  std::vector<std::string> turn;        // "turn(s)://user:pass@host:port?transport=..."
  std::vector<std::string> ignored;     // further STUN URLs (webrtcbin takes one); never holds secrets
};

// RFC 3986 unreserved characters stay, every other byte becomes %XX.
std::string percent_encode(std::string_view text);

// Translates every URL of every entry. A URL, user name or credential with a control character,
// or a URL of an unknown scheme, is refused; the error text never contains a credential.
Result<IceUris> to_webrtcbin_uris(const std::vector<IceServer>& servers);

}  // namespace zvr::webrtc
