// An Xvfb screen of 2560x720 split into two monitors for input tests:
// index 0 = 1280x720+0+0, index 1 = 1280x620+1280+100.
#pragma once

#include <memory>
#include <string>

#include "support/xvfb.h"

namespace zvr::test {

// Starts the server, defines the monitors and makes it the current DISPLAY. Throws on failure.
std::unique_ptr<XvfbServer> start_two_monitor_xvfb();

// An Xvfb that can be stopped and started again under the same display name, as when the user's
// X server restarts. Starts at construction on a free display and makes it the current DISPLAY.
class RestartableXvfb {
 public:
  explicit RestartableXvfb(std::string screen = "1280x720x24");
  ~RestartableXvfb();
  RestartableXvfb(const RestartableXvfb&) = delete;
  RestartableXvfb& operator=(const RestartableXvfb&) = delete;

  const std::string& display() const { return display_; }
  // Ends the server and waits for it to be gone.
  void stop();
  // The same display again; returns once it accepts connections. Throws on failure.
  void start();

 private:
  bool launch(const std::string& display_arg);

  std::string screen_;
  std::string display_;
  int pid_ = -1;
};

}  // namespace zvr::test
