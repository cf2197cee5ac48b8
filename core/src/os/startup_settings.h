// Opens the desktop's settings for applications started at login, where the desktop has them.
#pragma once

#include "core_error.h"

namespace zvr::os {

// Starts the first settings tool found on PATH (no shell, no arguments) and returns without
// waiting for it to close. Fails with the system's text when it cannot be started, or with
// "此桌面沒有可開啟的登入項目設定" when the desktop has no such tool.
Result<void> open_startup_applications_settings();

}  // namespace zvr::os
