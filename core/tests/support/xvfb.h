// A private Xvfb server for one test program: started on a free display, stopped at the end.
#pragma once

#include <memory>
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

// One monitor as `xrandr --setmonitor` takes it: a name, "w/mmw x h/mmh + x + y", and the output it
// takes over ("screen") or "none".
struct MonitorSpec {
  std::string name;
  std::string geometry;
  std::string output;
};

// Starts a server of `screen`, defines `monitors` and makes it the current DISPLAY. Throws on failure.
std::unique_ptr<XvfbServer> start_xvfb_with_monitors(const std::string& screen, const std::vector<MonitorSpec>& monitors);

// 2560x1440 as two monitors of different shapes: "A" 1600x900+0+0 on the screen's output and "B"
// 960x1440+1600+0 without one.
std::unique_ptr<XvfbServer> start_uneven_two_monitor_xvfb();

// Runs a command to completion with DISPLAY set to `display` (when not empty); returns its exit code.
int run_command(const std::vector<std::string>& argv, const std::string& display = {});

}  // namespace zvr::test
