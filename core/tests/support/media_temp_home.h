// Points HOME at a fresh temporary folder for the life of the object, so that the debug log a
// test provokes lands there and can be read back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zvr::test {

class TempHome {
 public:
  TempHome() {
    const char* old = std::getenv("HOME");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    char tmpl[] = "/tmp/zvr-home-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (had_old_) setenv("HOME", old_.c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string debug_log() const {
    std::ifstream in(dir_ + "/Zavro-debug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_, old_;
  bool had_old_ = false;
};

}  // namespace zvr::test
