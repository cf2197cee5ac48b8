#include "signaling/signaling_device_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <variant>

#include "os/secret_store.h"
#include "security/secure_storage.h"

namespace zvr {

namespace {

bool well_formed(const std::string& key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

CoreError failure(const char* step, const os::SecretStoreFailure& f) {
  return CoreError::storage(std::string(step) + ": " + f.description);
}

}  // namespace

std::string make_device_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a device key");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

Result<std::string> load_or_create_device_key() {
  auto stored = os::secret_store_read(security::kSecretService, kDeviceKeyAccount);
  if (auto* key = std::get_if<std::string>(&stored)) {
    if (well_formed(*key)) return std::move(*key);
  } else if (std::get<os::SecretStoreFailure>(stored).kind != os::SecretStoreFailure::Kind::NotFound) {
    return failure("device key not readable", std::get<os::SecretStoreFailure>(stored));
  }
  // None yet (or not one of ours): make one.
  std::string key = make_device_key();
  if (auto f = os::secret_store_write(security::kSecretService, kDeviceKeyAccount, key))
    return failure("device key not stored", *f);
  auto back = os::secret_store_read(security::kSecretService, kDeviceKeyAccount);
  if (auto* k = std::get_if<std::string>(&back); k && well_formed(*k)) return std::move(*k);
  if (auto* f = std::get_if<os::SecretStoreFailure>(&back)) return failure("device key not readable", *f);
  return CoreError::storage("device key not readable: the stored value is not a device key");
}

}  // namespace zvr
