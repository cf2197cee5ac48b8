// Starting the program at login: the desktop's own list of such programs, and its settings tool.
#pragma once

#include <optional>
#include <string>

#include "core_error.h"

namespace zvr::os {

// Starts the first settings tool found on PATH (no shell, no arguments) and returns without
// waiting for it to close. Fails with the system's text when it cannot be started, or with
// "此桌面沒有可開啟的登入項目設定" when the desktop has no such tool.
Result<void> open_startup_applications_settings();

// The program's own entry in the desktop's list of programs started at login. Each returns an
// error text on failure; turning off an entry that is not there succeeds.
std::optional<std::string> start_at_login_enabled(bool* enabled);
// `executable` is the program started at login, without arguments.
std::optional<std::string> enable_start_at_login(const std::string& executable);
std::optional<std::string> disable_start_at_login();

}  // namespace zvr::os
