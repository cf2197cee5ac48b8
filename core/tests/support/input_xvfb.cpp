#include "support/input_xvfb.h"

#include <stdexcept>

namespace zvr::test {

std::unique_ptr<XvfbServer> start_two_monitor_xvfb() {
  auto xvfb = std::make_unique<XvfbServer>("2560x720x24");
  xvfb->make_current();
  // The first monitor takes over the screen's output; the second has none.
  if (run_command({"xrandr", "--setmonitor", "L", "1280/338x720/190+0+0", "screen"}, xvfb->display()) != 0 ||
      run_command({"xrandr", "--setmonitor", "R", "1280/338x620/164+1280+100", "none"}, xvfb->display()) != 0) {
    throw std::runtime_error("xrandr --setmonitor failed");
  }
  return xvfb;
}

}  // namespace zvr::test
