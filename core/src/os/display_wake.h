// Turns the display on and counts as user activity, as a key press would; no child process.
#pragma once

namespace zvr::os {

// Best effort: whatever cannot be reached (no display, no DPMS, no screen saver service) is
// skipped. Never blocks for long.
void wake_display();

}  // namespace zvr::os
