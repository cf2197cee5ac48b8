// Small files of the program's own state, written whole or not at all and read within a size
// bound. A file is written under an exclusively created temporary name beside it (mode 0600, no
// link followed), synced, moved to its name, and the folder synced, so a crash at any point never
// leaves a cut file at the name, and a link planted anywhere is never followed. All calls block on
// the disk: call them off the runtime's workers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zvr::util {

// Why a write or a read failed: the step, the path it failed on and the system's error (or, for
// a refusal of our own, `detail`).
struct FileFailure {
  std::string step;  // "cannot create", "cannot write", ...
  std::filesystem::path path;
  int error = 0;       // errno; 0 when `detail` says why
  std::string detail;  // e.g. "is a link; refusing to read it"
  // "cannot create /a/b: Not a directory", or "/a/b is a link; refusing to read it".
  std::string message() const;
};

enum class Existing { Replace, Keep };
enum class Written { Done, NameTaken };

// Puts `content` at `file`. With Existing::Keep, a name already taken (a file, a link, a folder;
// another program starting at the same time, say) is left alone and answered NameTaken; with
// Existing::Replace a file there is replaced in one step. The folder is created when missing (its
// last part with mode 0700, the parts above it as usual); a failure there names the part that
// could not be made and why.
std::variant<Written, FileFailure> write_durable_file(const std::filesystem::path& file, std::string_view content,
                                                      Existing existing);

// A file's first bytes, up to `limit`. `whole` is false when the file holds more than that.
struct BoundedText {
  std::string bytes;
  bool whole = true;
};

// Reads `file` without following a link, and only a regular file. nullopt when there is no file.
std::variant<std::optional<BoundedText>, FileFailure> read_bounded_file(const std::filesystem::path& file,
                                                                        size_t limit);

}  // namespace zvr::util
