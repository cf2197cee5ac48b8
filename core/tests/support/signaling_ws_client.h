// A WebSocket client for tests: connects (ws or wss with its own trusted CA), sends frames and
// collects what arrives so the test can wait for it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zvr::test {

struct WsClientOptions {
  std::string host = "127.0.0.1";  // what is connected to; also the TLS name checked
  unsigned short port = 0;
  std::string target = "/ws";
  bool tls = false;
  std::string ca_file;             // trusted authority for wss
  std::optional<std::string> origin;
};

struct WsFrame {
  bool text = true;
  std::string data;
};

class WsClient {
 public:
  // Throws std::runtime_error with the reason when the connection or upgrade fails.
  explicit WsClient(const WsClientOptions& options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient(WsClient&&) noexcept;

  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  // Sends `{"id":...,"type":"login"}` and waits until a ping round trip shows it was handled.
  void login(const std::string& id);

  // Next received frame; nullopt after `timeout` or once the connection has ended.
  std::optional<WsFrame> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Next text frame, skipping nothing; nullopt like next().
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the connection has ended (after everything before it was read).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvr::test
