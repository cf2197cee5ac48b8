// The page's view of the password guard: the check of an offer's password, and the guard's state
// for one source (whether it would be checked, and who holds the verified session).
#include "security/password_guard.h"
#include "security/secure_storage.h"
#include "system/blocking.h"
#include "system/system_commands.h"
#include "util/json.h"
#include "util/secret_wipe.h"

namespace zvr::system {

awaitable<CommandOutcome> check_offer_password(std::shared_ptr<CoreEngine> engine, std::string source,
                                               std::string session_id, std::string password) {
  auto guard = engine->password_guard;
  auto job = [guard, source = std::move(source), session_id = std::move(session_id),
              p = util::hold_secret(password)] {
    auto store = [](std::string_view c) { return security::match_static_password(c, /*refuse_empty_stored=*/false); };
    return guard->check_offer(source, session_id, *p, store);
  };
  security::GuardOutcome o = co_await on_blocking_pool(*engine, std::move(job));
  co_return CommandOutcome::success(std::string(security::outcome_name(o)));
}

awaitable<CommandOutcome> password_guard_status(std::shared_ptr<CoreEngine> engine, std::string source) {
  const auto& guard = *engine->password_guard;
  auto verified = guard.verified_session();
  json::Json out = json::Json::object();
  out["blockedForMs"] = guard.blocked_for_ms(source);
  out["known"] = guard.is_known(source);
  out["verifiedSource"] = verified ? json::Json(verified->source) : json::Json(nullptr);
  out["verifiedSessionId"] = verified ? json::Json(verified->session_id) : json::Json(nullptr);
  co_return CommandOutcome::success(std::move(out));
}

}  // namespace zvr::system
