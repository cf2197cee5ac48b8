// The device key: a random secret made once per user account and kept in the secret store. The
// host sends it with every login; the relay binds the host's ID to the first key it sees, so no
// other device can log in under that ID (and receive the offers, passwords included, sent to it).
#pragma once

#include <string>

#include "core_error.h"

namespace zvr {

// Account of the key's item in the secret store (service security::kSecretService).
inline constexpr const char* kDeviceKeyAccount = "Zavro_device_key";

// 256 random bits as 64 lowercase hex digits.
std::string make_device_key();

// The stored key, or a new one stored first (and read back, so that two programs starting at once
// agree on one). Blocking (bounded by the store's timeout): call from the blocking pool. Fails when
// the store cannot be read or written; the key itself never appears in an error.
Result<std::string> load_or_create_device_key();

}  // namespace zvr
