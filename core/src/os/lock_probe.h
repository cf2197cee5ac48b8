// Whether the user's screen is locked. Never fails: anything that cannot be asked reads as "not
// locked".
#pragma once

#include <string_view>

namespace zvr::os {

bool is_screen_locked();

// The operating system a message reports for the host ("linux" here).
std::string_view platform_name();

}  // namespace zvr::os
