// The built zvr_relay binary run as a child process on loopback for the length of a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvr::test {

class RelayProcess {
 public:
  // Starts "<ZVR_BINARY_DIR>/server/zvr_relay --listen 127.0.0.1:0 <args>" and waits for its
  // "listening" line. Throws std::runtime_error when it does not come up.
  explicit RelayProcess(const std::vector<std::string>& args = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;

  unsigned short port() const { return port_; }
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
