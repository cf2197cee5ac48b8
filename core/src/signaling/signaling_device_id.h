// The device ID, kept on disk by the program before its first login. The page makes the ID up and
// keeps it in its local storage too, but the web engine writes local storage to disk only some
// seconds later: a program ended before that would come back under a new ID, with its old one
// bound at the relay to a key nobody uses any more. So the page hands its ID to the program before
// it logs in, and takes the program's copy when there is one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "command.h"
#include "core_error.h"

namespace zvr {

class CoreEngine;

inline constexpr const char* kDeviceIdFile = "device-id";

// Nine decimal digits.
bool valid_device_id(const std::string& id);

// The kept ID: the one in `folder`'s ID file, or `proposed` written there (and synced) first when
// there is none. `renew` puts `proposed` in place of the kept one. A file that holds no ID is an
// error (nothing replaces it silently). Blocking: call from the blocking pool.
Result<std::string> keep_device_id(const std::filesystem::path& folder, const std::string& proposed, bool renew);

// The page command: `id` is the page's ID (nine digits); answers the kept ID as a text. Runs on the
// blocking pool, in the program's state folder.
boost::asio::awaitable<CommandOutcome> keep_device_id_command(std::shared_ptr<CoreEngine> engine, std::string id,
                                                              bool renew);

}  // namespace zvr
