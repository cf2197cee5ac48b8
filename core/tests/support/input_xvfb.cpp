#include "support/input_xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace zvr::test {

std::unique_ptr<XvfbServer> start_two_monitor_xvfb() {
  // The first monitor takes over the screen's output; the second has none.
  return start_xvfb_with_monitors("2560x720x24",
                                  {{"L", "1280/338x720/190+0+0", "screen"}, {"R", "1280/338x620/164+1280+100", "none"}});
}

RestartableXvfb::RestartableXvfb(std::string screen) : screen_(std::move(screen)) {
  // A number far above those the other servers pick (the lowest free one): while this one is
  // stopped, a server another test starts must not take its number, nor its clients reach that
  // server. A number another server holds makes the launch fail; the next try takes another.
  for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
    launch(":" + std::to_string(500 + (getpid() + attempt * 97) % 4000));
  }
  if (display_.empty()) throw std::runtime_error("Xvfb did not start");
  setenv("DISPLAY", display_.c_str(), 1);
}

RestartableXvfb::~RestartableXvfb() { stop(); }

void RestartableXvfb::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RestartableXvfb::start() {
  if (pid_ > 0) return;
  if (!launch(display_)) throw std::runtime_error("Xvfb did not start again on " + display_);
}

bool RestartableXvfb::launch(const std::string& display_arg) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    std::vector<const char*> args = {"Xvfb"};
    if (!display_arg.empty()) args.push_back(display_arg.c_str());
    for (const char* a : {"-displayfd", fd.c_str(), "-screen", "0", screen_.c_str(), "-nolisten", "tcp", "-noreset",
                          "+extension", "XTEST", "+extension", "RANDR"}) {
      args.push_back(a);
    }
    args.push_back(nullptr);
    execvp("Xvfb", const_cast<char* const*>(args.data()));
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes its display number once it accepts connections.
  std::string num;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') num += ch;
  close(fds[0]);
  if (num.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  pid_ = pid;
  display_ = ":" + num;
  return true;
}

}  // namespace zvr::test
