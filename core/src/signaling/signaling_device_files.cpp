/*
 * Finds the program's state folder from the environment and wraps the durable-file helpers so that
 * their failures become storage errors. A read refuses a file that is too large rather than
 * returning it cut off. A write reports whether it could take the name.
 */
#include "signaling/signaling_device_files.h"

#include <cstdlib>
#include <variant>

#include "util/durable_file.h"

namespace zvr {

Result<std::filesystem::path> device_state_folder() {
  // Relative values are to be ignored, like unset ones.
  const char* state = std::getenv("XDG_STATE_HOME");
  // Only an absolute XDG_STATE_HOME counts; an empty or relative value falls through to HOME,
  // which must be absolute too.
  if (state && state[0] == '/') return std::filesystem::path(state) / "zavro";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "state" / "zavro";
  return CoreError::storage("no state folder: neither XDG_STATE_HOME nor HOME is set");
}

Result<std::optional<std::string>> read_device_file(const std::filesystem::path& file, size_t max_size) {
  auto read = util::read_bounded_file(file, max_size);
  if (auto* f = std::get_if<util::FileFailure>(&read)) return CoreError::storage(f->message());
  auto& text = std::get<std::optional<util::BoundedText>>(read);
  if (!text) return std::optional<std::string>();
  // The bounded read stops at max_size, so a file that did not fit is refused, never returned
  // truncated.
  if (!text->whole) return CoreError::storage(file.string() + " is larger than " + std::to_string(max_size) + " bytes");
  return std::optional<std::string>(std::move(text->bytes));
}

Result<bool> write_device_file(const std::filesystem::path& file, const std::string& content, bool replace) {
  auto written = util::write_durable_file(file, content, replace ? util::Existing::Replace : util::Existing::Keep);
  if (auto* f = std::get_if<util::FileFailure>(&written)) return CoreError::storage(f->message());
  // Any outcome other than Done means the name was already taken and the file there was kept.
  return std::get<util::Written>(written) == util::Written::Done;
}

}  // namespace zvr
