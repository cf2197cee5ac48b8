// A private Xvfb server for one test program: started on a free display, stopped at the end.
#pragma once

#include <string>
#include <vector>

namespace zvr::test {

class XvfbServer {
 public:
  // screen like "1920x1080x24". Throws when Xvfb cannot start.
  explicit XvfbServer(const std::string& screen = "1280x720x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"; also exported as DISPLAY by make_current().
  const std::string& display() const { return display_; }
  void make_current() const;

 private:
  bool start(const std::string& screen);

  int pid_ = -1;
  std::string display_;
};

// Runs a command to completion with DISPLAY set to `display` (when not empty); returns its exit code.
int run_command(const std::vector<std::string>& argv, const std::string& display = {});

}  // namespace zvr::test
