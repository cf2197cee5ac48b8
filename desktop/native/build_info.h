// What the program knows about itself: product name, version, source revision, build time.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zvr::desktop {

inline constexpr char kProductName[] = "Zavro_Vesk";
inline constexpr char kProductNameFallback[] = "Zavro Host";
inline constexpr char kBundleIdentifier[] = "com.zavrox.app";

struct BuildInfo {
  std::string version;     // "8.1.1"
  std::string git_commit;  // seven lower-case hex digits, or "unknown" outside a git checkout
  std::string build_time;  // YYYY-MM-DDThh:mm:ss+00:00
};

const BuildInfo& build_info();
// {"build_time", "git_commit", "version"}
nlohmann::json build_info_json();

}  // namespace zvr::desktop
