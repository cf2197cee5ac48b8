// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/zavro.desktop
// (~/.config/autostart when XDG_CONFIG_HOME is unset or not absolute).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zvr::desktop::autostart {

// nullopt when neither XDG_CONFIG_HOME nor HOME gives a place for it.
std::optional<std::filesystem::path> entry_path();

// Each returns an error text on failure.
std::optional<std::string> is_enabled(bool* enabled);
// `executable` is the program started at login, without arguments.
std::optional<std::string> enable(const std::string& executable);
std::optional<std::string> disable();

// The entry's text for `executable`; nullopt when the path cannot be written in an entry.
std::optional<std::string> entry_text(const std::string& executable);

}  // namespace zvr::desktop::autostart
