/*
 * Starts Xvfb as a child that reports its own display number, retries when a start fails, and
 * stops it with SIGTERM when the object is destroyed. start_xvfb_with_monitors builds on it,
 * running xrandr through run_command to split the screen into named monitors.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zvr::test {

XvfbServer::XvfbServer(const std::string& screen) {
  // Servers started at the same moment by parallel test programs can race for one display
  // number; the loser exits, and a second try picks the next free number.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(screen)) return;
    // Waits 100, 200, 300, 400 and then 500 ms after successive failures, 1.5 s in all before the
    // exception.
    usleep(100000 * (attempt + 1));
  }
  throw std::runtime_error("Xvfb did not start");
}

bool XvfbServer::start(const std::string& screen) {
  int fds[2];
  // The pipe is made without close-on-exec so its write end survives exec; -displayfd makes Xvfb
  // write the chosen display number and a newline to it.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    // Not the test's stdout either: a server left behind by a crashed test must not keep the
    // test runner's output pipe open.
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", "+extension", "XTEST", "+extension", "RANDR", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  close(fds[0]);
  // No bytes means Xvfb closed the pipe without reporting a display, for example because it
  // exited. It is killed and reaped so the next attempt starts clean.
  if (num.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  display_ = ":" + num;
  return true;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void XvfbServer::make_current() const { setenv("DISPLAY", display_.c_str(), 1); }

std::unique_ptr<XvfbServer> start_xvfb_with_monitors(const std::string& screen, const std::vector<MonitorSpec>& monitors) {
  auto xvfb = std::make_unique<XvfbServer>(screen);
  xvfb->make_current();
  for (const MonitorSpec& m : monitors) {
    if (run_command({"xrandr", "--setmonitor", m.name, m.geometry, m.output}, xvfb->display()) != 0) {
      throw std::runtime_error("xrandr --setmonitor failed");
    }
  }
  return xvfb;
}

std::unique_ptr<XvfbServer> start_uneven_two_monitor_xvfb() {
  // B starts where A ends, and 1600 + 960 = 2560 is the screen's width; A is 900 pixels high and B
  // takes the full 1440.
  return start_xvfb_with_monitors("2560x1440x24",
                                  {{"A", "1600/423x900/238+0+0", "screen"}, {"B", "960/254x1440/381+1600+0", "none"}});
}

// DISPLAY is set only in the child, leaving this process's environment unchanged. Returns -1 when
// fork fails or the command ends by a signal; 127 also comes back when the program cannot be
// executed.
int run_command(const std::vector<std::string>& argv, const std::string& display) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zvr::test
