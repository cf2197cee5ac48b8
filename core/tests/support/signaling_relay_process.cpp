#include "support/signaling_relay_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace zvr::test {

std::string relay_binary_path() {
  if (const char* explicit_path = std::getenv("ZVR_RELAY")) return explicit_path;
  const char* dir = std::getenv("ZVR_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/server/zvr_relay";
}

RelayProcess::RelayProcess(const std::vector<std::string>& args, std::optional<unsigned> max_files) {
  std::vector<std::string> argv_s = {relay_binary_path(), "--listen", "127.0.0.1:0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: the test process has other threads.
    if (max_files) {
      rlimit lim{*max_files, *max_files};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  out_fd_ = fds[0];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto colon = line.rfind(':');
  if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(out_fd_);
    out_fd_ = -1;
    throw std::runtime_error("relay did not start: " + line);
  }
  port_ = static_cast<unsigned short>(std::atoi(line.c_str() + colon + 1));
}

bool RelayProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void RelayProcess::suspend() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RelayProcess::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    // A suspended child acts on the SIGTERM only once continued, so it is continued first: a
    // SIGCONT sent after the SIGTERM can reach a child already exiting, and discards the stop its
    // leak checker's tracer is waiting for (the exit then never ends).
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    // A relay that does not stop is a fault of its own, not a reason for the test to hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the relay did not exit within 30 s of SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      poll(nullptr, 0, 20);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

}  // namespace zvr::test
