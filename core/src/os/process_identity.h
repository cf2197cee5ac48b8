// Who the program runs as.
#pragma once

namespace zvr::os {

// True when the program runs with the system administrator's identity (root), where a browser
// engine's sandbox refuses to start.
bool runs_as_administrator();

}  // namespace zvr::os
