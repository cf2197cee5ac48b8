/*
 * Reads TURN server settings from JSON, builds the host's ICE server list and converts it to
 * webrtcbin URIs. read_turn_servers and read_element accept each server either as an object or as
 * a positional array of one to three elements. host_ice_servers puts the built-in STUN entry, or
 * the list from the override variable, first. It then adds the caller's TURN servers, or the
 * compiled-in default relay when there are none. to_webrtcbin_ice_servers validates each URL with
 * parse_ice_url and produces one STUN URI plus a list of TURN URIs with credentials embedded. When
 * the override variable is set, it replaces the built-in STUN entry and also suppresses the
 * default relay.
 */
#include "connection/ice_servers.h"

#include <cstdlib>
#include <iostream>

#include "util/utf8.h"

// Comma-separated URLs of the default relay (core/settings.cmake).
#ifndef ZVR_DEFAULT_TURN_URLS
#define ZVR_DEFAULT_TURN_URLS                                                                          \
  "turn:openrelay.metered.ca:80,turn:openrelay.metered.ca:80?transport=tcp,turn:openrelay.metered.ca:443?" \
  "transport=tcp,turns:openrelay.metered.ca:443?transport=tcp"
#endif
#ifndef ZVR_DEFAULT_TURN_USERNAME
#define ZVR_DEFAULT_TURN_USERNAME "quillbarnetsmoke"
#endif
#ifndef ZVR_DEFAULT_TURN_CREDENTIAL
#define ZVR_DEFAULT_TURN_CREDENTIAL "quillbarnetsmoke"
#endif

namespace zvr {

namespace {

using json::Json;

// Reported when `urls` is neither a string nor an array made only of strings.
constexpr const char* kUrlsVariantError = "data did not match any variant of untagged enum TurnUrls";
constexpr const char* kOverrideEnv = "ZVR_ICE_SERVERS_OVERRIDE";

// A single string becomes a one-element list, and an empty array gives an empty list. One
// non-string element rejects the whole value.
std::optional<std::vector<std::string>> read_urls(const Json& v) {
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// username/credential given by position: null counts as absent.
bool read_optional_text(const Json& v, std::optional<std::string>* out, std::string* why) {
  if (v.is_null()) return true;
  if (!v.is_string()) {
    *why = "invalid type: " + json::describe_unexpected(v) + ", expected a string";
    return false;
  }
  *out = v.get<std::string>();
  return true;
}

// `pointer` locates the element inside `doc`, so object-form errors name the exact field. The
// array form is [urls, username, credential], where the last two are optional.
std::optional<TurnServerConfig> read_element(const json::Document& doc, const std::string& pointer,
                                             const Json& v, std::string* why) {
  TurnServerConfig cfg;
  if (v.is_object()) {
    json::ObjectReader r(doc, pointer);
    const Json* urls = r.raw("urls");
    if (!r.ok()) {
      *why = r.error();
      return std::nullopt;
    }
    if (!urls) {
      *why = "missing field `urls`";
      return std::nullopt;
    }
    auto list = read_urls(*urls);
    if (!list) {
      *why = kUrlsVariantError;
      return std::nullopt;
    }
    cfg.urls = std::move(*list);
    auto username = r.optional_text("username");
    auto credential = r.optional_text("credential");
    // Both optional_text results are dereferenced only after r.ok() confirms that the reader
    // accepted them.
    if (!r.ok()) {
      *why = r.error();
      return std::nullopt;
    }
    cfg.username = std::move(*username);
    cfg.credential = std::move(*credential);
    return cfg;
  }
  if (v.is_array()) {
    if (v.empty()) {
      *why = "invalid length 0, expected struct TurnServerConfig with 3 elements";
      return std::nullopt;
    }
    if (v.size() > 3) {
      *why = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
      return std::nullopt;
    }
    auto list = read_urls(v[0]);
    if (!list) {
      *why = kUrlsVariantError;
      return std::nullopt;
    }
    cfg.urls = std::move(*list);
    if (v.size() > 1 && !read_optional_text(v[1], &cfg.username, why)) return std::nullopt;
    if (v.size() > 2 && !read_optional_text(v[2], &cfg.credential, why)) return std::nullopt;
    return cfg;
  }
  *why = "invalid type: " + json::describe_unexpected(v) + ", expected struct TurnServerConfig";
  return std::nullopt;
}

// Segments are split at each comma and empty ones are dropped, so "a,,b" gives two URLs. An empty
// list gives no entry at all.
std::vector<IceServer> default_turn_entries() {
  if (std::getenv(kOverrideEnv)) return {};
  IceServer e;
  std::string_view list = ZVR_DEFAULT_TURN_URLS;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view url = list.substr(0, comma);
    if (!url.empty()) e.urls.emplace_back(url);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  if (e.urls.empty()) return {};
  e.username = ZVR_DEFAULT_TURN_USERNAME;
  e.credential = ZVR_DEFAULT_TURN_CREDENTIAL;
  e.credential_type = IceCredentialType::Password;
  return {std::move(e)};
}

// Covers C0 controls, DEL and the C1 range 0x80–0x9F.
bool has_control_character(std::string_view s) {
  bool found = false;
  util::for_each_code_point(s, [&](char32_t cp, std::string_view, bool) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) found = true;
  });
  return found;
}

// Keeps only the RFC 3986 unreserved characters and encodes every other byte on its own. Example:
// "u@x" gives "u%40x", and each byte of a UTF-8 sequence becomes its own %XX.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// ASCII only; other bytes are copied as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 with its brackets
  uint32_t port = 0;
  std::string query;   // without '?'
};

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// "scheme:host[:port][?query]" (RFC 7064/7065), also tolerating "scheme://".
Result<ParsedUrl> parse_ice_url(std::string_view url) {
  if (has_control_character(url)) return CoreError::network("ICE server URL contains a control character");
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return CoreError::network("ICE server URL has no scheme");
  ParsedUrl out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // The query is split off first, so "h:3478?transport=tcp" still parses a port of 3478.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
    for (char c : out.query) {
      if (c == ' ' || c == '#' || c == '@' || c == '/') {
        return CoreError::network("ICE server URL has an invalid query");
      }
    }
  }
  std::string_view port_text;
  // Example: "[::1]:3478" gives host "[::1]" with its brackets and port 3478.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return CoreError::network("ICE server URL has an unclosed IPv6 address");
    std::string_view inner = rest.substr(1, close - 1);
    if (inner.empty()) return CoreError::network("ICE server URL has no host");
    for (char c : inner) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return CoreError::network("ICE server URL has an invalid IPv6 address");
    }
    out.host = std::string(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return CoreError::network("ICE server URL has an invalid host");
      port_text = after.substr(1);
      if (port_text.empty()) return CoreError::network("ICE server URL has an invalid port");
    }
  } else {
    auto pc = rest.find(':');
    std::string_view host = rest.substr(0, pc);
    if (host.empty()) return CoreError::network("ICE server URL has no host");
    for (char c : host) {
      if (!is_host_char(c)) return CoreError::network("ICE server URL has an invalid host");
    }
    out.host = std::string(host);
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return CoreError::network("ICE server URL has an invalid port");
    }
  }
  if (!port_text.empty()) {
    // At most five digits keeps the accumulation far below overflow (99999 at most) before the
    // range check.
    if (port_text.size() > 5) return CoreError::network("ICE server URL has an invalid port");
    uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return CoreError::network("ICE server URL has an invalid port");
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    // A port of 0 is rejected because ParsedUrl uses 0 to mean "no port written".
    if (port == 0 || port > 65535) return CoreError::network("ICE server URL has an invalid port");
    out.port = port;
  }
  return out;
}

}  // namespace

// Has three outcomes. nullopt means the error is recorded in `args`, or `args` had already failed.
// An empty inner optional means the key is absent or null. Otherwise it holds the list, which may
// be empty. Element errors are reported against `key`.
std::optional<std::optional<std::vector<TurnServerConfig>>> read_turn_servers(const json::Document& doc,
                                                                              json::ObjectReader& args,
                                                                              std::string_view key) {
  if (!args.ok()) return std::nullopt;
  const Json* v = args.raw(key);
  if (!args.ok()) return std::nullopt;
  if (!v || v->is_null()) return std::optional<std::vector<TurnServerConfig>>{};
  if (!v->is_array()) {
    args.fail(key, "invalid type: " + json::describe_unexpected(*v) + ", expected a sequence");
    return std::nullopt;
  }
  std::vector<TurnServerConfig> out;
  const std::string base = args.pointer_of(key);
  for (size_t i = 0; i < v->size(); ++i) {
    std::string why;
    auto cfg = read_element(doc, base + "/" + std::to_string(i), (*v)[i], &why);
    if (!cfg) {
      args.fail(key, why);
      return std::nullopt;
    }
    out.push_back(std::move(*cfg));
  }
  return std::optional<std::vector<TurnServerConfig>>{std::move(out)};
}

// A missing username or credential becomes an empty string.
std::vector<IceServer> turn_configs_to_ice_servers(std::vector<TurnServerConfig> configs) {
  std::vector<IceServer> out;
  out.reserve(configs.size());
  for (TurnServerConfig& c : configs) {
    IceServer e;
    e.urls = std::move(c.urls);
    e.username = c.username.value_or("");
    e.credential = c.credential.value_or("");
    e.credential_type = IceCredentialType::Password;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<IceServer> resolve_ice_servers(std::optional<std::vector<TurnServerConfig>> configs) {
  // An absent or empty list falls back to the default relay.
  if (configs && !configs->empty()) return turn_configs_to_ice_servers(std::move(*configs));
  return default_turn_entries();
}

std::vector<IceServer> builtin_ice_servers() {
  const char* override_text = std::getenv(kOverrideEnv);
  if (!override_text) {
    IceServer stun;
    stun.urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302",
                 "stun:stun.cloudflare.com:3478"};
    return {std::move(stun)};
  }
  std::string_view text(override_text);
  // An override that is only whitespace disables built-in servers without any message.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  // Wrapping the text in an object lets the same field reader parse it. A value of null gives an
  // empty list.
  std::string wrapped = "{\"servers\":" + std::string(text) + "}";
  if (auto doc = json::parse(wrapped)) {
    json::ObjectReader r(*doc);
    auto list = read_turn_servers(*doc, r, "servers");
    if (list) return turn_configs_to_ice_servers(list->value_or(std::vector<TurnServerConfig>{}));
  }
  // The reader's message may quote a value of the list, credentials included: not logged.
  std::cerr << "[WebRTC] " << kOverrideEnv << " is not a valid ICE server list; no built-in ICE servers\n";
  return {};
}

std::vector<IceServer> host_ice_servers(std::optional<std::vector<TurnServerConfig>> configs) {
  // Built-in entries come first and TURN entries follow, in their given order.
  std::vector<IceServer> out = builtin_ice_servers();
  for (IceServer& e : resolve_ice_servers(std::move(configs))) out.push_back(std::move(e));
  return out;
}

Result<std::string> stun_server_uri(std::string_view url) {
  auto parsed = parse_ice_url(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "stun") return CoreError::network("not a stun: URL");
  if (!parsed->query.empty()) return CoreError::network("stun: URL with a query");
  return "stun://" + parsed->host + ":" + std::to_string(parsed->port ? parsed->port : 3478);
}

Result<std::string> turn_server_uri(std::string_view url, std::string_view username,
                                    std::string_view credential) {
  auto parsed = parse_ice_url(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "turn" && parsed->scheme != "turns") return CoreError::network("not a turn: or turns: URL");
  if (has_control_character(username) || has_control_character(credential)) {
    return CoreError::network("TURN credentials contain a control character");
  }
  uint32_t port = parsed->port ? parsed->port : (parsed->scheme == "turns" ? 5349 : 3478);
  std::string uri = parsed->scheme + "://" + percent_encode(username) + ":" + percent_encode(credential) + "@" +
                    parsed->host + ":" + std::to_string(port);
  if (!parsed->query.empty()) uri += "?" + parsed->query;
  return uri;
}

WebrtcbinIceServers to_webrtcbin_ice_servers(const std::vector<IceServer>& servers) {
  WebrtcbinIceServers out;
  for (const IceServer& s : servers) {
    for (const std::string& url : s.urls) {
      // A URL with no colon is lowercased whole, falls into the TURN branch and is logged as
      // skipped there.
      std::string scheme = lower(url.substr(0, url.find(':')));
      if (scheme == "stun" || scheme == "stuns") {
        // Only a STUN URL that converts successfully fills the slot, so after a failure the next
        // STUN URL is still tried.
        if (out.stun_server) continue;  // webrtcbin takes one STUN server
        auto uri = stun_server_uri(url);
        if (uri) out.stun_server = std::move(*uri);
        else std::cerr << "[WebRTC] 略過 STUN 伺服器: " << uri.error().message() << "\n";
      } else {
        // Every scheme other than stun or stuns goes here; a URL turn_server_uri rejects is logged
        // and skipped.
        auto uri = turn_server_uri(url, s.username, s.credential);
        if (uri) out.turn_servers.push_back(std::move(*uri));
        else std::cerr << "[WebRTC] 略過 TURN 伺服器: " << uri.error().message() << "\n";
      }
    }
  }
  return out;
}

}  // namespace zvr
