// The offer a real browser made, kept as a test fixture (core/tests/data).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zvr::test {

inline std::string browser_offer() {
  const char* dir = std::getenv("ZVR_SOURCE_DIR");
  std::ifstream f(std::string(dir ? dir : ".") + "/core/tests/data/webrtc_browser_offer.sdp");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace zvr::test
