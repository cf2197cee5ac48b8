// The user's secret store (Secret Service on Linux), by service and account. The platform layer
// reports what went wrong as a kind and the system's own description; the texts the page sees are
// built by the layer above (security/).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zvr::os {

struct SecretStoreFailure {
  enum class Kind {
    BadAddress,    // service or account refused before the store was asked
    BadSecret,     // the secret cannot be stored whole (holds U+0000)
    NotFound,      // no item for this service and account
    Refused,       // the store answered with an error
    Unreachable,   // no store to talk to, or it did not answer in time
  };
  Kind kind;
  std::string description;  // the system's words; never contains the secret
};

// Blocking calls, safe from any thread; each waits at most the store timeout. Data are bytes,
// kept whole: explicit lengths from end to end.
std::variant<std::string, SecretStoreFailure> secret_store_read(std::string_view service, std::string_view account);
// The same read for checking a password a controller sent: it never unlocks anything and never
// shows a prompt, so no remote request can put a dialog on the host's screen. An item in a locked
// collection is Unreachable ("the keyring that holds the item is locked") at once; a store that is
// not running is not started.
std::variant<std::string, SecretStoreFailure> secret_store_read_unprompted(std::string_view service,
                                                                           std::string_view account);
std::optional<SecretStoreFailure> secret_store_write(std::string_view service, std::string_view account,
                                                     std::string_view secret);
std::optional<SecretStoreFailure> secret_store_delete(std::string_view service, std::string_view account);

// How long one call may wait for the store (a locked keyring shows a prompt and keeps the call
// pending). Default 10 s.
void set_secret_store_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds secret_store_timeout();

}  // namespace zvr::os
