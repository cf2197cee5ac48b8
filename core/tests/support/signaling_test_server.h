// A WebSocket server for client tests that records every frame each connection sends and lets the
// test send frames or cut connections. In `hang` mode it accepts TCP and then never answers, to
// exercise the client's connect time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zvr::test {

struct TestServerOptions {
  bool tls = true;
  std::string cert_file, key_file;
  bool hang = false;
  unsigned short port = 0;  // 0: any free port
  // Waits this long after TCP accept before the handshakes (a slow server).
  std::chrono::milliseconds handshake_delay{0};
  // Answers each {"type":"ping"} with {"type":"pong"}, as the relay does.
  bool answer_pings = true;
};

struct ReceivedFrame {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class RecordingServer {
 public:
  explicit RecordingServer(const TestServerOptions& options);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;

  unsigned short port() const;
  // Connections that completed the WebSocket upgrade (TCP connections in hang mode).
  size_t connections() const;
  bool wait_connections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The `index`th text frame received on connection `conn`, waiting for it.
  std::optional<ReceivedFrame> frame(size_t conn, size_t index,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t frame_count(size_t conn) const;
  void send_text(size_t conn, const std::string& text);
  void send_binary(size_t conn, const std::string& data);
  // Closes the TCP connection without a closing handshake.
  void drop(size_t conn);
  // Closes the connection with the WebSocket closing handshake (normal closure).
  void close(size_t conn);
  // True once connection `conn` has ended from either side.
  bool wait_ended(size_t conn, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvr::test
