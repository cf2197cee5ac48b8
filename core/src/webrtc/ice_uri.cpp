/*
 * Checks ICE server entries and rewrites their URLs into the STUN and TURN URI forms webrtcbin
 * takes. to_webrtcbin_uris walks each server's URLs and refuses control characters, URLs without a
 * scheme or containing '@', and unknown schemes. split_scheme lowercases the scheme and drops an
 * optional "//". The first STUN URL becomes the STUN server and later ones go to ignored, while
 * each TURN URL gets the server's percent-encoded user name and credential placed before '@'.
 */
#include "webrtc/ice_uri.h"

#include <cctype>
#include <cstdio>

namespace zvr::webrtc {
namespace {

// Bytes 0x80 and above pass, so UTF-8 text is accepted.
bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "stun:host:port" -> scheme "stun", rest "host:port". Also accepts "stun://host:port".
bool split_scheme(std::string_view url, std::string& scheme, std::string& rest) {
  size_t colon = url.find(':');
  // A missing colon or an empty scheme (":host") is malformed.
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme.assign(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest.assign(url.substr(colon + 1));
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  return !rest.empty();
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // Example: ':' (0x3A) becomes "%3A". buf fits the three characters and the terminator.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Result<IceUris> to_webrtcbin_uris(const std::vector<IceServer>& servers) {
  IceUris out;
  for (size_t i = 0; i < servers.size(); ++i) {
    const IceServer& s = servers[i];
    if (has_control(s.username) || has_control(s.credential)) {
      return CoreError::network("ICE server " + std::to_string(i) + ": user name or credential has a control character");
    }
    for (const auto& url : s.urls) {
      if (has_control(url)) {
        return CoreError::network("ICE server " + std::to_string(i) + ": URL has a control character");
      }
      std::string scheme, rest;
      // A URL that already carries user info is refused, since credentials are inserted below.
      if (!split_scheme(url, scheme, rest) || rest.find('@') != std::string::npos) {
        return CoreError::network("ICE server " + std::to_string(i) + ": malformed URL");
      }
      if (scheme == "stun" || scheme == "stuns") {
        // The query part of a STUN URL means nothing to webrtcbin.
        std::string host = rest.substr(0, rest.find('?'));
        std::string uri = "stun://" + host;
        if (!out.stun) out.stun = uri;
        else out.ignored.push_back(uri);
      } else if (scheme == "turn" || scheme == "turns") {
        out.turn.push_back(scheme + "://" + percent_encode(s.username) + ":" + percent_encode(s.credential) + "@" +
                           rest);
      } else {
        return CoreError::network("ICE server " + std::to_string(i) + ": unsupported URL scheme " + scheme);
      }
    }
  }
  return out;
}

}  // namespace zvr::webrtc
