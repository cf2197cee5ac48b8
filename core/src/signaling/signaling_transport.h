// The client's WebSocket: plain (loopback only) or TLS verified against the default trust store
// (SSL_CERT_FILE / SSL_CERT_DIR apply), with host-name check and SNI.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "signaling/signaling_endpoint.h"

namespace zvr {

class SignalingSocket {
 public:
  struct Frame {
    bool text = false;
    std::string data;
  };
  virtual ~SignalingSocket() = default;
  // The next data message. Throws boost::system::system_error; websocket::error::closed after
  // the peer's close frame.
  virtual boost::asio::awaitable<Frame> read() = 0;
  // One text frame. Throws boost::system::system_error.
  virtual boost::asio::awaitable<void> write_text(std::string_view text) = 0;
};

// Resolves, connects, does the TLS handshake and the WebSocket upgrade; no time limit of its own
// (callers race it against one). Throws boost::system::system_error or std::runtime_error.
boost::asio::awaitable<std::unique_ptr<SignalingSocket>> connect_signaling(const SignalingEndpoint& endpoint);

}  // namespace zvr
