// The page's file commands that need the window: picking files with the system dialog, and
// opening, finishing and dropping a file the window's page receives straight into
// Downloads/Zavro-transfers; its bytes go through the loopback writer (received_file_server.h),
// piece by piece, so that no size is held whole in memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "command.h"

namespace zvr {
class CoreEngine;
}

namespace zvr::desktop {

// Opens a multi-file dialog on the GUI thread and waits (without blocking the runtime) for the
// user; answers the regular files chosen, or an empty list when cancelled or without a window.
boost::asio::awaitable<CommandOutcome> pick_transfer_files(std::shared_ptr<CoreEngine> engine);

// Opens a hidden partial file for `name` (cleaned like every received name) of `size` bytes in
// Downloads/Zavro-transfers; answers {handle, url}: the page writes its pieces by POSTing them to
// url + "?offset=" + offset. At most kMaxReceivedFiles are open at once.
boost::asio::awaitable<CommandOutcome> open_received_file(std::shared_ptr<CoreEngine> engine, std::string name,
                                                          uint64_t size);
// With every byte written exactly once, gives the file a free name (never replacing a file) and
// answers its full path. An incomplete file is removed and the call fails; a complete one that
// cannot be moved stays on disk and the failure says where. Files belong to the page load that
// opened them (received_files.h).
boost::asio::awaitable<CommandOutcome> finish_received_file(std::shared_ptr<CoreEngine> engine, uint32_t handle);
// Removes the partial file (a cancelled or failed receive). Unknown handles are no error.
boost::asio::awaitable<CommandOutcome> abort_received_file(std::shared_ptr<CoreEngine> engine, uint32_t handle);

// At start: removes, on the blocking pool, the partial files that an earlier run of the program
// left in Downloads/Zavro-transfers unfinished.
void remove_leftover_received_files(const std::shared_ptr<CoreEngine>& engine);

}  // namespace zvr::desktop
