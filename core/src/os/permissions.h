// What the host may do on this desktop: capture the screen and inject input. There is no system
// prompt to show on X11: the answer is what the display allows right now.
#pragma once

namespace zvr::os {

struct PermissionStatus {
  bool screen_capture = false;   // the display opens and its pixels can be read
  bool input_injection = false;  // synthetic input can be posted (XTest)
};

PermissionStatus check_permissions();

}  // namespace zvr::os
