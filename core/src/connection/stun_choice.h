// webrtcbin takes one STUN server: of several, the connection gets the first that resolves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connection/ice_servers.h"

namespace zvr {

// One usable stun: URL of the list as webrtcbin's "stun://host:port", with its host and port.
struct StunCandidate {
  std::string uri;
  std::string host;
  uint16_t port = 3478;
};

// Every usable stun: URL of `servers`, in list order, without repeats.
std::vector<StunCandidate> stun_candidates(const std::vector<IceServer>& servers);

// Whether a host name resolves; runs off the calling runtime worker.
using StunResolver = std::function<boost::asio::awaitable<bool>(const StunCandidate&)>;
// The system's resolver, on asio's own resolver thread.
StunResolver system_stun_resolver();

struct StunChoice {
  std::optional<std::string> chosen;  // the "stun://" URI, nullopt when there is no candidate
  std::vector<std::string> unused;    // the other candidates' URIs, in list order
  bool resolved = false;              // false: none resolved within the bound, the first is used
};

// Resolves every candidate at once and takes the first in list order that resolves: it waits
// for earlier candidates' answers, never for later ones', and at most `bound` in all (then the
// first that has resolved wins). When none has, the first listed is kept.
boost::asio::awaitable<StunChoice> choose_stun_server(std::vector<StunCandidate> candidates, StunResolver resolve,
                                                      std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace zvr
