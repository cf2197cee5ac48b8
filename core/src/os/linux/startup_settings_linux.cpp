#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "os/startup_settings.h"

extern char** environ;

namespace zvr::os {

namespace {

// The start-up applications editors of the common desktops.
constexpr const char* kTools[] = {"gnome-session-properties", "xfce4-session-settings", "mate-session-properties",
                                  "lxqt-config-session"};

std::string find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    auto sep = rest.find(':');
    std::string dir(rest.substr(0, sep));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return {};
}

}  // namespace

Result<void> open_startup_applications_settings() {
  for (const char* tool : kTools) {
    std::string program = find_on_path(tool);
    if (program.empty()) continue;
    char* argv[] = {const_cast<char*>(tool), nullptr};
    pid_t pid = 0;
    // The tool starts with the default signal mask and actions, whatever this process blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int err = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return CoreError::system(std::strerror(err));
    // The settings window stays open as long as the user likes; reap it whenever it closes.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
  return CoreError::system("此桌面沒有可開啟的登入項目設定");
}

}  // namespace zvr::os
