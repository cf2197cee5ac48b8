// An Xvfb screen of 2560x720 split into two monitors for input tests:
// index 0 = 1280x720+0+0, index 1 = 1280x620+1280+100.
#pragma once

#include <memory>

#include "support/xvfb.h"

namespace zvr::test {

// Starts the server, defines the monitors and makes it the current DISPLAY. Throws on failure.
std::unique_ptr<XvfbServer> start_two_monitor_xvfb();

}  // namespace zvr::test
