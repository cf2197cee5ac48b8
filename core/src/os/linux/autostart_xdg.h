// Start at login on Linux desktops: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/zavro.desktop
// (~/.config/autostart when XDG_CONFIG_HOME is unset or not absolute).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zvr::os::linux_xdg {

// nullopt when neither XDG_CONFIG_HOME nor HOME gives a place for it.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text for `executable`; nullopt when the path cannot be written in an entry.
std::optional<std::string> autostart_entry_text(const std::string& executable);

}  // namespace zvr::os::linux_xdg
