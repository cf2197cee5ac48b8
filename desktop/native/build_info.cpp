#include "build_info.h"

namespace zvr::desktop {

// Written by the build (desktop/cmake/build_info.cmake).
extern const char kBuildGitCommit[];
extern const char kBuildTime[];

const BuildInfo& build_info() {
  static const BuildInfo info{ZVR_VERSION, kBuildGitCommit, kBuildTime};
  return info;
}

nlohmann::json build_info_json() {
  const auto& b = build_info();
  return {{"build_time", b.build_time}, {"git_commit", b.git_commit}, {"version", b.version}};
}

}  // namespace zvr::desktop
