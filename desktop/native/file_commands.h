// The page's file commands that need the window: picking files with the system dialog.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "command.h"

namespace zvr {
class CoreEngine;
}

namespace zvr::desktop {

// Opens a multi-file dialog on the GUI thread and waits (without blocking the runtime) for the
// user; answers the regular files chosen, or an empty list when cancelled or without a window.
boost::asio::awaitable<CommandOutcome> pick_transfer_files(std::shared_ptr<CoreEngine> engine);

}  // namespace zvr::desktop
