// The device key: a random secret made once per user account and kept in the secret store, or,
// where the store cannot be read, in a key file of the program's own. The host sends it with every
// login; the relay binds the host's ID to the first key it sees, so no other device can log in
// under that ID (and receive the offers, passwords included, sent to it).
#pragma once

#include <filesystem>
#include <string>

#include "core_error.h"

namespace zvr {

// Account of the key's item in the secret store (service security::kSecretService).
inline constexpr const char* kDeviceKeyAccount = "Zavro_device_key";
// In the state folder: the key where the store could not keep it, and the mark that the store
// holds it (so that a store that cannot be read later is waited for, not replaced by a new key).
inline constexpr const char* kDeviceKeyFile = "device-key";
inline constexpr const char* kDeviceKeyInStoreFile = "device-key-in-store";

// 256 random bits as 64 lowercase hex digits.
std::string make_device_key();

// The device's key, made and kept first when there is none. Where it lives, in this order:
// 1. a key file in `folder`: once there, it stays the key (a store that can be read again later
//    does not change it);
// 2. the secret store: its key, or a new one stored there (and read back, so that two programs
//    starting at once agree on one), and the store is marked as the key's home;
// 3. a store that cannot be read or written, never marked as the key's home: a new key file.
// A store marked as the home that cannot be read now, a key file that cannot be read or holds no
// key, and a key that cannot be kept anywhere are errors: never a login without the key.
// Blocking (disk, and the store's timeout): call from the blocking pool. The key itself never
// appears in an error.
Result<std::string> load_or_create_device_key(const std::filesystem::path& folder);
// The same in the program's state folder (device_state_folder()).
Result<std::string> load_or_create_device_key();

}  // namespace zvr
