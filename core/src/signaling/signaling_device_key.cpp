/*
 * Finds or makes the device key and decides where it lives: a key file in the state folder first,
 * otherwise the system secret store, with a marker file recording that the store holds it. Two
 * programs starting together settle on one key through create-only file writes and by reading back
 * what the store ended up holding. Key bytes that are rejected are wiped with OPENSSL_cleanse
 * before their string is freed.
 */
#include "signaling/signaling_device_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <variant>

#include "os/secret_store.h"
#include "security/secure_storage.h"
#include "signaling/signaling_device_files.h"

namespace zvr {

namespace {

using Kind = os::SecretStoreFailure::Kind;

bool well_formed(const std::string& key) {
  // A key is exactly 64 lowercase hex digits; uppercase digits or a trailing space make it
  // ill-formed.
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

CoreError failure(const char* step, const os::SecretStoreFailure& f) {
  return CoreError::storage(std::string(step) + ": " + f.description);
}

// The key file's key; nullopt when there is no file.
Result<std::optional<std::string>> read_key_file(const std::filesystem::path& file) {
  auto bytes = read_device_file(file, 256);
  if (!bytes) return CoreError::storage("device key file not readable: " + bytes.error().message());
  if (!*bytes) return std::optional<std::string>();
  std::string key = std::move(**bytes);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!well_formed(key)) {
    // The rejected bytes may still be a secret, so they are wiped before the string goes away.
    OPENSSL_cleanse(key.data(), key.size());
    return CoreError::storage("device key file " + file.string() + " holds no device key; remove it to make a new one");
  }
  return std::optional<std::string>(std::move(key));
}

Result<std::string> create_key_file(const std::filesystem::path& file, const std::string& why) {
  std::string key = make_device_key();
  // Create-only write: when another program's file is already there, its key is read and used
  // instead of the one just made.
  auto written = write_device_file(file, key + "\n");
  if (!written) return CoreError::storage("device key not kept (" + why + "), nor in a file: " + written.error().message());
  if (*written) return key;
  // Another program made one first: both use that.
  auto theirs = read_key_file(file);
  if (!theirs) return theirs.error();
  if (!*theirs) return CoreError::storage("device key file " + file.string() + " vanished while it was made");
  return std::move(**theirs);
}

// Marks the store as the key's home; a failure only loses the guard against a later switch.
void mark_store(const std::filesystem::path& marker) { (void)write_device_file(marker, "secret store\n"); }

}  // namespace

std::string make_device_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a device key");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // Each byte yields two digits, high nibble first: 0xA7 gives "a7", so 32 bytes give the 64
    // digits that well_formed expects.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

Result<std::string> load_or_create_device_key(const std::filesystem::path& folder) {
  const auto key_file = folder / kDeviceKeyFile;
  const auto marker = folder / kDeviceKeyInStoreFile;
  auto from_file = read_key_file(key_file);
  if (!from_file) return from_file.error();
  if (*from_file) return std::move(**from_file);

  auto marked = read_device_file(marker, 64);
  if (!marked) return CoreError::storage("device key mark not readable: " + marked.error().message());
  // The marker's content is not checked; its presence alone makes the store the key's home.
  const bool store_is_home = marked->has_value();

  auto stored = os::secret_store_read(security::kSecretService, kDeviceKeyAccount);
  if (auto* key = std::get_if<std::string>(&stored); key && well_formed(*key)) {
    // A key found in an unmarked store gets marked now, so that a later read failure is reported
    // as an error instead of leading to a new key file.
    if (!store_is_home) mark_store(marker);
    return std::move(*key);
  }
  std::string why;
  if (auto* f = std::get_if<os::SecretStoreFailure>(&stored); f && f->kind != Kind::NotFound) {
    // Unreadable now. The key kept there earlier may come back: never replace it behind its back.
    if (store_is_home) return failure("device key not readable from the secret store", *f);
    return create_key_file(key_file, "secret store not readable: " + f->description);
  }
  // None there yet (or not one of ours): make one.
  std::string key = make_device_key();
  // secret_store_write answers a failure when there is one and nothing on success.
  if (auto f = os::secret_store_write(security::kSecretService, kDeviceKeyAccount, key)) {
    if (store_is_home) return failure("device key not stored", *f);
    return create_key_file(key_file, "secret store not writable: " + f->description);
  }
  // The value is read back instead of returning the key made here. When two programs write at
  // once, both then use whichever value the store kept.
  auto back = os::secret_store_read(security::kSecretService, kDeviceKeyAccount);
  if (auto* k = std::get_if<std::string>(&back); k && well_formed(*k)) {
    mark_store(marker);
    return std::move(*k);
  }
  if (auto* f = std::get_if<os::SecretStoreFailure>(&back)) return failure("device key not readable", *f);
  return CoreError::storage("device key not readable: the stored value is not a device key");
}

Result<std::string> load_or_create_device_key() {
  auto folder = device_state_folder();
  if (!folder) return folder.error();
  return load_or_create_device_key(*folder);
}

}  // namespace zvr
