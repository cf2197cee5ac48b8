// The client's WebSocket: plain (loopback only) or TLS verified against the default trust store
// (SSL_CERT_FILE / SSL_CERT_DIR apply), with host-name check and SNI.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "signaling/signaling_endpoint.h"
#include "signaling/signaling_options.h"

namespace zvr {

class SignalingSocket {
 public:
  struct Frame {
    bool text = false;
    std::string data;
    // Longer than the reader's limit: read to its end and dropped (`data` is empty).
    bool oversized = false;
  };
  virtual ~SignalingSocket() = default;
  // The next data message, kept only up to `max_message` bytes; memory stays bounded by that
  // whatever the peer sends. Throws boost::system::system_error; websocket::error::closed after
  // the peer's close frame.
  virtual boost::asio::awaitable<Frame> read(size_t max_message) = 0;
  // One text frame. Throws boost::system::system_error.
  virtual boost::asio::awaitable<void> write_text(std::string_view text) = 0;
};

// Resolves (with `lookup`, or the system's resolver when it is empty), connects, does the TLS
// handshake and the WebSocket upgrade. No time limit of its own: callers race it against one, and
// cancelling it ends it at once, name lookup included. Throws boost::system::system_error or
// std::runtime_error.
boost::asio::awaitable<std::unique_ptr<SignalingSocket>> connect_signaling(const SignalingEndpoint& endpoint,
                                                                           const NameLookup& lookup = {});

// Name lookup that a cancellation cuts short: the blocking lookup runs on a thread of its own (the
// C library's resolver cannot be interrupted), and an abandoned one ends there on its own later.
// IP literals need no lookup. At most kMaxPendingLookups lookups run at once; beyond that an
// attempt fails at once instead of piling up threads behind a resolver that does not answer.
inline constexpr int kMaxPendingLookups = 4;
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> lookup_endpoint(const SignalingEndpoint& endpoint,
                                                                                    NameLookup lookup);
// Lookups whose thread has not finished yet, abandoned ones included.
int pending_name_lookups();

}  // namespace zvr
