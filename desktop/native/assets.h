// The web page, built into the executable: each file under its path key ("/index.html").
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zvr::desktop {

struct Asset {
  std::string_view path;
  const unsigned char* data;
  size_t size;
};

std::span<const Asset> embedded_assets();
// nullptr when the table has no such path.
const Asset* find_asset(std::string_view path);
// By file extension; "application/octet-stream" for unknown ones.
std::string_view mime_type_for(std::string_view path);

// The default window icon: 32 by 32 pixels, RGBA, 8 bits a channel.
inline constexpr int kIconSize = 32;
std::span<const unsigned char> default_window_icon();

}  // namespace zvr::desktop
