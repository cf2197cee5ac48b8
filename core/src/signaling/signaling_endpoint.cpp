/*
 * Picks the signaling URL and parses it into an endpoint: scheme, host, port and request target
 * for a WebSocket connection. Only ws and wss are accepted, and plain ws only for loopback hosts.
 * Hosts are lowercased and ports normalised, so the Host header can leave out a default port.
 */
#include "signaling/signaling_endpoint.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "signaling/signaling_options.h"

namespace zvr {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::string effective_signaling_url(const SignalingOptions& options) {
  if (options.endpoint) return *options.endpoint;
  // An explicit endpoint in the options wins, then a non-empty environment value, then the
  // built-in default.
  if (const char* env = std::getenv(kSignalingUrlEnv); env && *env) return env;
  return kDefaultSignalingUrl;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "localhost.") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

std::string SignalingEndpoint::host_header() const {
  // Only an IPv6 literal can hold a colon here, and the header must bracket it again: host ::1 on
  // port 8080 gives "[::1]:8080".
  bool v6 = host.find(':') != std::string::npos;
  std::string out = v6 ? "[" + host + "]" : host;
  if (port != (tls ? "443" : "80")) out += ":" + port;
  return out;
}

Result<SignalingEndpoint> parse_signaling_url(std::string_view url) {
  auto fail = [](std::string why) { return Result<SignalingEndpoint>(CoreError::network(std::move(why))); };
  SignalingEndpoint ep;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("relative URL without a base");
  std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "wss") ep.tls = true;
  else if (scheme == "ws") ep.tls = false;
  else return fail("unsupported URL scheme: " + scheme);
  std::string_view rest = url.substr(scheme_end + 3);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return fail("credentials in the URL are not supported");

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 address");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail("invalid IPv6 address");
    ep.host_is_ip = true;
  } else {
    // The last colon splits off the port. An IPv6 literal without brackets leaves colons in the
    // host and fails the character check.
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return is_name_char(static_cast<unsigned char>(c)); }))
      return fail("invalid domain character");
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    // host_is_ip is set only when the whole host parses as a dotted IPv4 address; any other name
    // counts as a domain.
    ep.host_is_ip = !ec;
  }
  if (host.empty()) return fail("empty host");
  // A trailing colon with no digits is an error too, not a default port.
  if (!port.empty() || authority.ends_with(":")) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("invalid port number");
    long p = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return fail("invalid port number");
    // Leading zeros are dropped: "08080" becomes "8080", while "00000" reads as 0 and fails the
    // range check.
    ep.port = std::to_string(p);
  } else {
    ep.port = ep.tls ? "443" : "80";
  }
  ep.host = lower(host);
  ep.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  if (!ep.tls && !is_loopback_host(ep.host))
    return fail("ws:// is only allowed for loopback hosts; use wss://");
  return ep;
}

}  // namespace zvr
