// The built zvr_relay binary run as a child process on loopback for the length of a test (the
// core's signaling tests and the relay's own tests).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zvr::test {

class RelayProcess {
 public:
  // Starts "<ZVR_BINARY_DIR>/server/zvr_relay --listen 127.0.0.1:0 <args>" (ZVR_RELAY overrides the
  // binary) and waits for its "listening" line. `max_files`: its descriptor limit. Throws
  // std::runtime_error when it does not come up.
  explicit RelayProcess(const std::vector<std::string>& args = {},
                        std::optional<unsigned> max_files = std::nullopt);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Whether the child is still running (it must survive whatever the tests send).
  bool running();
  // Stops and continues the child (SIGSTOP, SIGCONT): a relay that hangs with its connections
  // open, answering nothing.
  void suspend();
  void resume();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  unsigned short port_ = 0;
};

std::string relay_binary_path();

}  // namespace zvr::test
