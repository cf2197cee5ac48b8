// Small files of the device's identity in the program's state folder ($XDG_STATE_HOME/zavro, else
// ~/.local/state/zavro): the device key where the secret store cannot keep it, and the device ID.
// A file is whole or absent (util/durable_file.h: an exclusive 0600 temporary, synced, moved to
// its name). All calls block on the disk: call them from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core_error.h"

namespace zvr {

// The folder named above (not created). Fails when neither XDG_STATE_HOME nor HOME is set.
Result<std::filesystem::path> device_state_folder();

// The file's bytes, or nullopt when there is no file. A link, a non-regular file or one larger than
// `max_size` is an error, as is any read failure.
Result<std::optional<std::string>> read_device_file(const std::filesystem::path& file, size_t max_size);

// Puts `content` at `file` unless something stands there already: true when written, false when
// the name was taken (by another program starting at the same time, say). With `replace` an
// existing file is replaced in one step. Creates the folder (mode 0700) when it is missing.
Result<bool> write_device_file(const std::filesystem::path& file, const std::string& content, bool replace = false);

}  // namespace zvr
