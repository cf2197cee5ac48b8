#include "assets.h"

#include <utility>

namespace zvr::desktop {

namespace generated {
// Written by the page build (desktop/ui/build.mjs).
extern const Asset kAssets[];
extern const size_t kAssetCount;
extern const unsigned char kDefaultWindowIcon[];
extern const size_t kDefaultWindowIconSize;
}  // namespace generated

std::span<const Asset> embedded_assets() { return {generated::kAssets, generated::kAssetCount}; }

const Asset* find_asset(std::string_view path) {
  for (const auto& a : embedded_assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

std::span<const unsigned char> default_window_icon() {
  return {generated::kDefaultWindowIcon, generated::kDefaultWindowIconSize};
}

}  // namespace zvr::desktop
