// XDG user dirs: XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (shell syntax, "$HOME/..."
// or an absolute path). A value equal to the home folder means the folder is disabled.
#include "os/downloads_folder.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace zvr::os {

namespace {

// Only the first XDG_DOWNLOAD_DIR line decides: a malformed value there gives nullopt, even if a
// later line is valid. If the file is missing, nothing is read and the result is nullopt.
std::optional<std::filesystem::path> from_user_dirs(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path dir = config && *config == '/' ? std::filesystem::path(config) : home / ".config";
  std::ifstream in(dir / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    static const std::string kKey = "XDG_DOWNLOAD_DIR=";
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
    if (value.size() < 2 || value.front() != '"') return std::nullopt;
    size_t close = value.find('"', 1);
    if (close == std::string::npos) return std::nullopt;
    value = value.substr(1, close - 1);
    std::filesystem::path p;
    // "$HOME/Downloads" becomes home/"Downloads". "$HOMEx" is rejected because after "$HOME" a
    // slash must follow. "$HOME" and "$HOME/" leave nothing after the slashes and give nullopt.
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) return std::nullopt;
      p = home / rest;
    } else if (!value.empty() && value.front() == '/') {
      p = value;
    } else {
      return std::nullopt;
    }
    // A value that names the home folder itself, such as "/home/u/." for home "/home/u", gives
    // nullopt. downloads_folder then falls back to home/Downloads.
    if (p.lexically_normal() == home.lexically_normal()) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> downloads_folder() {
  const char* home = std::getenv("HOME");
  // A HOME that is empty or relative gives no folder at all; the XDG file is not consulted either.
  if (!home || *home != '/') return std::nullopt;
  std::filesystem::path h(home);
  if (auto p = from_user_dirs(h)) return p;
  return h / "Downloads";
}

}  // namespace zvr::os
