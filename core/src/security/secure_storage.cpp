/*
 * Reads, writes and deletes secrets in the platform secret store under one service name, and turns
 * each store failure into a storage CoreError whose message is a step prefix followed by a reason.
 * A loaded value must be UTF-8, and local copies are wiped once used. Two password checks build on
 * reading: static_password_matches goes through load_secret and folds every failure into false,
 * while match_static_password reads without a prompt and keeps an unreadable store (Unavailable)
 * apart from a wrong or missing password (NoMatch). Both compare in constant time.
 */
#include "security/secure_storage.h"

#include <openssl/crypto.h>

#include "os/secret_store.h"
#include "util/secret_wipe.h"
#include "util/utf8.h"

namespace zvr::security {

namespace {

// Step prefixes that storage_error puts before the reason text; the delete one appears in the
// header's example message.
constexpr std::string_view kEntryFailed = "建立安全區 Entry 失敗: ";
constexpr std::string_view kLoadFailed = "從安全區讀取機密資訊失敗: ";
constexpr std::string_view kSaveFailed = "寫入機密資訊至安全區失敗: ";
constexpr std::string_view kDeleteFailed = "從安全區刪除機密資訊失敗: ";

// NotFound gets fixed text without the store's description; Unreachable appends it; the other
// kinds break out to the generic message.
std::string reason(const os::SecretStoreFailure& f) {
  using K = os::SecretStoreFailure::Kind;
  switch (f.kind) {
    case K::NotFound:
      return "No matching entry found in secure storage";
    case K::Unreachable:
      return "Couldn't access platform secure storage: " + f.description;
    case K::BadAddress:
    case K::BadSecret:
    case K::Refused:
      break;
  }
  return "Platform secure storage failure: " + f.description;
}

CoreError storage_error(std::string_view step, const os::SecretStoreFailure& f) {
  // A refused address is reported as the entry step whatever the operation was.
  if (f.kind == os::SecretStoreFailure::Kind::BadAddress) step = kEntryFailed;
  return CoreError::storage(std::string(step) + reason(f));
}

}  // namespace

Result<std::string> SecureStorage::load_secret(std::string_view key) {
  auto r = os::secret_store_read(kSecretService, key);
  // A read failure becomes a CoreError with the load prefix, or the entry prefix when the kind is
  // BadAddress.
  if (auto* f = std::get_if<os::SecretStoreFailure>(&r)) return storage_error(kLoadFailed, *f);
  std::string& value = std::get<std::string>(r);
  // A value that is not UTF-8 is wiped before the error returns, so its bytes do not linger.
  if (!util::is_valid_utf8(value)) {
    util::wipe_secret(value);
    return CoreError::storage(std::string(kLoadFailed) + "Password cannot be UTF-8 encoded");
  }
  // A short secret lives inside the string object itself, so moving it out leaves its bytes here.
  Result<std::string> out(std::move(value));
  util::wipe_secret(value);
  return out;
}

Result<void> SecureStorage::save_secret(std::string_view key, std::string_view secret) {
  if (auto f = os::secret_store_write(kSecretService, key, secret)) return storage_error(kSaveFailed, *f);
  return {};
}

Result<void> SecureStorage::delete_secret(std::string_view key) {
  if (auto f = os::secret_store_delete(kSecretService, key)) return storage_error(kDeleteFailed, *f);
  return {};
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts match without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool static_password_matches(std::string_view candidate, bool refuse_empty_stored) {
  auto stored = SecureStorage::load_secret(kStaticPasswordKey);
  // Every load failure, including NotFound or invalid UTF-8, is just false; the error itself is
  // dropped.
  if (!stored) return false;
  // With refuse_empty_stored and stored "", candidate "" gives false; without the flag, both
  // lengths are 0, so it gives true.
  bool match = !(refuse_empty_stored && stored->empty()) && constant_time_equals(*stored, candidate);
  util::wipe_secret(*stored);
  return match;
}

StoredMatch match_static_password(std::string_view candidate, bool refuse_empty_stored) {
  // A controller's check: never a prompt on the host's screen.
  auto r = os::secret_store_read_unprompted(kSecretService, kStaticPasswordKey);
  if (auto* f = std::get_if<os::SecretStoreFailure>(&r)) {
    using K = os::SecretStoreFailure::Kind;
    // Only Unreachable and Refused mean the store could not be read; NotFound, BadAddress and
    // BadSecret answer like a wrong password.
    return f->kind == K::Unreachable || f->kind == K::Refused ? StoredMatch::Unavailable : StoredMatch::NoMatch;
  }
  std::string& stored = std::get<std::string>(r);
  // UTF-8 is checked here as well, since this path does not go through load_secret.
  bool match = util::is_valid_utf8(stored) && !(refuse_empty_stored && stored.empty()) &&
               constant_time_equals(stored, candidate);
  util::wipe_secret(stored);
  return match ? StoredMatch::Match : StoredMatch::NoMatch;
}

}  // namespace zvr::security
