// The unattended access password in the user's secret store. Stateless: every call addresses the
// item anew; nothing is cached, nothing is logged.
#pragma once

#include <string>
#include <string_view>

#include "core_error.h"
#include "security/password_guard.h"

namespace zvr::security {

inline constexpr std::string_view kSecretService = "Zavro-remote-desktop";
inline constexpr std::string_view kStaticPasswordKey = "Zavro_static_password";

// Every failure is a CoreError::StorageError whose message names the step and the store's reason,
// e.g. "從安全區刪除機密資訊失敗: No matching entry found in secure storage". Blocking (bounded by
// the store timeout): call from the runtime's blocking pool.
class SecureStorage {
 public:
  static Result<std::string> load_secret(std::string_view key);
  static Result<void> save_secret(std::string_view key, std::string_view secret);
  static Result<void> delete_secret(std::string_view key);
};

// Byte comparison that takes the same time wherever the first difference is; texts of different
// lengths never match. No trimming, folding or normalisation.
bool constant_time_equals(std::string_view a, std::string_view b);

// True when the stored unattended password can be read and equals `candidate` byte for byte.
// With `refuse_empty_stored`, an empty stored value never matches.
bool static_password_matches(std::string_view candidate, bool refuse_empty_stored);

// The check of a password a controller sent, telling a store that cannot be read (locked,
// unreachable, not answering) apart from a wrong password. It never unlocks the store nor shows a
// prompt: a locked store is Unavailable at once. No stored password, or one that is not UTF-8, is
// NoMatch.
StoredMatch match_static_password(std::string_view candidate, bool refuse_empty_stored);

}  // namespace zvr::security
