// Start at login on Linux: the XDG autostart entry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/linux/autostart_xdg.h"
#include "os/startup_settings.h"

namespace zvr::os {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, EntryFollowsXdgConfigHomeAndSwitches) {
  // The directory is named after the process ID so parallel runs stay apart, and it is cleared
  // first in case an earlier run left it behind.
  fs::path base = fs::temp_directory_path() / ("zvr-autostart-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  EXPECT_EQ(linux_xdg::autostart_entry_path(), base / "config" / "autostart" / "zavro.desktop");

  // This starts as true so the next check proves that start_at_login_enabled writes false when no
  // entry exists.
  bool on = true;
  ASSERT_FALSE(start_at_login_enabled(&on));
  EXPECT_FALSE(on);
  // The path has a space, so the Exec line checked below must quote it.
  ASSERT_FALSE(enable_start_at_login("/opt/my apps/zavro"));
  ASSERT_FALSE(start_at_login_enabled(&on));
  EXPECT_TRUE(on);
  std::ifstream in(*linux_xdg::autostart_entry_path());
  std::stringstream text;
  text << in.rdbuf();
  // Matching the newline on each side makes sure Exec is a whole line of its own.
  EXPECT_NE(text.str().find("\nExec=\"/opt/my apps/zavro\"\n"), std::string::npos) << text.str();
  ASSERT_FALSE(disable_start_at_login());
  // Disabling again when no entry is left must still report no error.
  ASSERT_FALSE(disable_start_at_login());  // already off: still fine
  ASSERT_FALSE(start_at_login_enabled(&on));
  EXPECT_FALSE(on);

  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", base.c_str(), 1);
  // The relative value is ignored, so the path falls back to HOME plus ".config".
  EXPECT_EQ(linux_xdg::autostart_entry_path(), base / ".config" / "autostart" / "zavro.desktop");
  fs::remove_all(base);
}

TEST(Autostart, ExecLineQuoting) {
  EXPECT_EQ(linux_xdg::autostart_entry_text("/a/b")->find("Exec=\"/a/b\"\n") != std::string::npos, true);
  // Inside the quotes, each of `$`, `` ` ``, `"` and `\` gets two backslashes in front and `\`
  // itself becomes four, while `%` becomes `%%`; for example, `/a/$x` is written as `/a/\\$x`.
  EXPECT_NE(linux_xdg::autostart_entry_text("/a/$x`y\"z\\w 100%")->find("Exec=\"/a/\\\\$x\\\\`y\\\\\"z\\\\\\\\w 100%%\"\n"),
            std::string::npos);
  // An Exec line cannot hold a newline, so no text is produced.
  EXPECT_FALSE(linux_xdg::autostart_entry_text("/a\nb").has_value());
}

}  // namespace
}  // namespace zvr::os
