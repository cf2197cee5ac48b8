// File names for received and saved files: one strict cleaning rule for every name that comes
// from a peer or the page, the numbered alternatives of a taken name, and the partial-file key.
// Every result is a single path component of at most kMaxNameBytes bytes, so that the numbered
// and UUID forms still fit the file system's NAME_MAX.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zvr::file_transfer {

inline constexpr size_t kMaxNameBytes = 200;
inline constexpr std::string_view kFallbackName = "download.bin";

// Last "/"-separated component ("." components and trailing separators skipped); the characters
// " * / : < > ? \ | and every control character (U+0000-U+001F, U+007F-U+009F) become "_"; white
// space trimmed; empty, ".", ".." and invalid UTF-8 give "download.bin". Longer results are cut
// at a UTF-8 boundary, keeping a short extension.
std::string sanitize_file_name(std::string_view text);
// The same rule under the name the page commands and the sender use.
inline std::string sanitize_received_file_name(std::string_view text) { return sanitize_file_name(text); }

// The partial file's key for a fingerprint (or name-size fallback): cleaned like a name; a key
// that would be too long is cut and gets a hash of the whole text, so distinct fingerprints
// keep distinct keys.
std::string partial_key(std::string_view fingerprint);

// "stem (i).ext", or "stem (i)" without an extension; the stem is the text before the last "."
// that is not leading ("download" when empty).
std::string numbered_name(std::string_view name, unsigned i);

// Tries `name`, then numbered names 1..limit, then `last_resort(name)` with `attempt`, which
// returns 0 on success, EEXIST when the name is taken, or another errno to give up. Returns the
// name used, or the errno.
struct NameChoice {
  std::optional<std::string> name;
  int error = 0;
};
NameChoice claim_free_name(std::string_view name, unsigned limit,
                           const std::function<std::string(std::string_view)>& last_resort,
                           const std::function<int(const std::string&)>& attempt);

}  // namespace zvr::file_transfer
