// The four commands of the unattended access password. None of them writes a log line. Every
// copy of a password they make is wiped before its memory goes back.
#include "security/secure_storage.h"
#include "system/blocking.h"
#include "system/system_commands.h"
#include "util/secret_wipe.h"

namespace zvr::system {

using security::kStaticPasswordKey;
using security::SecureStorage;

awaitable<CommandOutcome> set_static_password(std::shared_ptr<CoreEngine> engine, std::string password) {
  // An empty password is refused before the storage is touched.
  if (password.empty()) co_return CommandOutcome::failure("Password cannot be empty");
  auto job = [p = util::hold_secret(password)] { return SecureStorage::save_secret(kStaticPasswordKey, *p); };
  // The save runs on the blocking pool; a storage error becomes a failure with its display text.
  auto r = co_await on_blocking_pool(*engine, std::move(job));
  if (!r) co_return CommandOutcome::failure(r.error().display());
  co_return CommandOutcome::success();
}

awaitable<CommandOutcome> verify_static_password(std::shared_ptr<CoreEngine> engine, std::string password) {
  auto job = [p = util::hold_secret(password)] {
    // Unlike the login check, an empty stored password is not refused here; a mismatch is still a
    // success carrying false.
    return security::static_password_matches(*p, /*refuse_empty_stored=*/false);
  };
  bool ok = co_await on_blocking_pool(*engine, std::move(job));
  co_return CommandOutcome::success(ok);
}

awaitable<CommandOutcome> check_has_static_password(std::shared_ptr<CoreEngine> engine) {
  auto job = [] {
    auto r = SecureStorage::load_secret(kStaticPasswordKey);
    // Any load error reads as no password, so this command never fails.
    if (!r) return false;
    bool has = !r->empty();
    // The loaded copy is wiped once its emptiness is known; only that bool leaves the job.
    util::wipe_secret(*r);
    return has;
  };
  bool has = co_await on_blocking_pool(*engine, std::move(job));
  co_return CommandOutcome::success(has);
}

awaitable<CommandOutcome> delete_static_password(std::shared_ptr<CoreEngine> engine) {
  // Deleting runs on the blocking pool; errors come back with their display text.
  auto job = [] { return SecureStorage::delete_secret(kStaticPasswordKey); };
  auto r = co_await on_blocking_pool(*engine, std::move(job));
  if (!r) co_return CommandOutcome::failure(r.error().display());
  co_return CommandOutcome::success();
}

}  // namespace zvr::system
