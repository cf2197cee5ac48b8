// Files of the host's own disk for the page: describing picked files and saving a file that the
// page received as a controller, in Downloads/Zavro-transfers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace zvr {
class CoreEngine;
}

namespace zvr::file_transfer {

inline constexpr unsigned kSaveNumberedNames = 9999;

// `SelectedTransferFile` entries ("name", "path", "size", "lastModified") for the regular files
// among `paths`, in order; paths that cannot be described, are not regular files or have no
// UTF-8 name are left out. Blocking (metadata reads).
nlohmann::ordered_json describe_picked_files(const std::vector<std::string>& paths);

// Writes `bytes` under a free name in `base`/Zavro-transfers (created when missing) without
// following links and without replacing anything; returns the full path. Blocking.
struct SaveResult {
  std::optional<std::filesystem::path> path;
  std::string error;
};
SaveResult save_received_bytes(const std::optional<std::filesystem::path>& base, const std::string& name,
                               const std::vector<uint8_t>& bytes);

// Command body: the user's Downloads folder, run on the blocking pool.
boost::asio::awaitable<CommandOutcome> save_received_file(std::shared_ptr<CoreEngine> engine, std::string name,
                                                          std::vector<uint8_t> bytes);

}  // namespace zvr::file_transfer
