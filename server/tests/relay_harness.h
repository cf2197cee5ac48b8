// The built zvr_relay as a child process on loopback, and WebSocket clients that can misbehave:
// never read (so never answer a ping), or vanish without a closing handshake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/signaling_relay_process.h"

namespace zvr::relay_test {

using namespace std::chrono_literals;

// The relay child (core/tests/support), with what the resource tests read of it from /proc.
class Relay : public test::RelayProcess {
 public:
  using RelayProcess::RelayProcess;

  size_t open_files() const;      // entries of /proc/<pid>/fd
  long cpu_ticks() const;         // user + system clock ticks so far
  size_t rss_kib() const;
};

inline std::string relay_binary() { return test::relay_binary_path(); }

class Client {
 public:
  // `reading`: keeps a read going, so pings are answered and frames collected. Otherwise the
  // client reads only when asked (read_one), like a peer that stopped reading.
  // `receive_buffer`: SO_RCVBUF, to let a non-reading client back up sooner.
  // `source`: the loopback address it connects from (127.0.0.2...), as another machine would.
  explicit Client(unsigned short port, bool reading = true, int receive_buffer = 0,
                  std::optional<std::string> target = std::nullopt, const std::string& source = "");
  ~Client();
  Client(const Client&) = delete;

  // Throws when the connection is gone, or closes it and throws when the write has not finished
  // within a minute (a relay that stopped reading it).
  void send(const std::string& text);
  // False when the connection is gone (or was closed for a write that did not finish).
  bool try_send(const std::string& text);
  // Sends the login (with a device key when `key` is not empty) and waits for the answer to a
  // ping behind it. Returns what came before the pong or the end of the connection (an error, for
  // a refused login).
  std::vector<std::string> login(const std::string& id, const std::string& key = "");
  // Next text collected by the read loop; nullopt after `timeout` or once the connection ended.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
  // A non-reading client reads one message.
  std::optional<std::string> read_one(std::chrono::milliseconds timeout = 5s);
  // Sends `text` then a ping and returns what arrived before the pong, or before the relay
  // ended the connection (nullopt: neither in time).
  std::optional<std::vector<std::string>> round_trip(const std::string& text);
  // True once the relay has ended the connection (for a reading client).
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  // Ping frames seen so far (reading clients).
  int pings() const;
  // Gone without a closing handshake: FIN, or RST with `reset`.
  void vanish(bool reset = false);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Whether messages to `id` come back as "Target offline" to `probe` (which must be reading).
bool offline(Client& probe, const std::string& id);

}  // namespace zvr::relay_test
