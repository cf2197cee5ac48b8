// The signaling endpoint URL: parsing and the rule that plain ws:// stays on this machine.
#pragma once

#include <string>
#include <string_view>

#include "core_error.h"

namespace zvr {

struct SignalingEndpoint {
  bool tls = true;
  std::string host;    // without brackets for IPv6
  std::string port;    // decimal; 443 or 80 when the URL gives none
  std::string target;  // path and query, at least "/"
  bool host_is_ip = false;
  // What goes into the Host header: host[:port], IPv6 in brackets, default port left out.
  std::string host_header() const;
};

// Accepts wss:// anywhere and ws:// only for loopback hosts. The error text says what is wrong.
Result<SignalingEndpoint> parse_signaling_url(std::string_view url);

// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace zvr
