// An empty page-command table for test programs built without the Qt program (the sanitizer
// tree), so the dispatcher links on its own.
#include "dispatcher.h"

namespace zvr::desktop {

std::span<const CommandRow> command_table() { return {}; }

}  // namespace zvr::desktop
