// Start at login: the XDG autostart entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart.h"

namespace zvr::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, EntryFollowsXdgConfigHomeAndSwitches) {
  // A directory per process, emptied first so an entry left by an earlier run can't make the first
  // check report the entry as on.
  fs::path base = fs::temp_directory_path() / ("zvr-autostart-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  EXPECT_EQ(autostart::entry_path(), base / "config" / "autostart" / "zavro.desktop");

  bool on = true;
  // A false result means the call succeeded; the state comes back through the pointer, so on
  // starts true to show that it is overwritten.
  ASSERT_FALSE(autostart::is_enabled(&on));
  EXPECT_FALSE(on);
  ASSERT_FALSE(autostart::enable("/opt/my apps/zavro"));
  ASSERT_FALSE(autostart::is_enabled(&on));
  EXPECT_TRUE(on);
  std::ifstream in(*autostart::entry_path());
  std::stringstream text;
  text << in.rdbuf();
  // The path holds a space, so the Exec value must be quoted.
  EXPECT_NE(text.str().find("\nExec=\"/opt/my apps/zavro\"\n"), std::string::npos) << text.str();
  ASSERT_FALSE(autostart::disable());
  ASSERT_FALSE(autostart::disable());  // already off: still fine
  ASSERT_FALSE(autostart::is_enabled(&on));
  EXPECT_FALSE(on);

  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", base.c_str(), 1);
  EXPECT_EQ(autostart::entry_path(), base / ".config" / "autostart" / "zavro.desktop");
  fs::remove_all(base);
}

TEST(Autostart, ExecLineQuoting) {
  EXPECT_EQ(autostart::entry_text("/a/b")->find("Exec=\"/a/b\"\n") != std::string::npos, true);
  EXPECT_NE(autostart::entry_text("/a/$x`y\"z\\w 100%")->find("Exec=\"/a/\\\\$x\\\\`y\\\\\"z\\\\\\\\w 100%%\"\n"),
            std::string::npos);
  EXPECT_FALSE(autostart::entry_text("/a\nb").has_value());
}

}  // namespace
}  // namespace zvr::desktop
