// The user's Downloads folder, where received files are stored.
#pragma once

#include <filesystem>
#include <optional>

namespace zvr::os {

// The folder the desktop's user-dirs settings name, else "Downloads" in the home folder;
// nullopt when there is no home folder. The folder need not exist yet.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace zvr::os
