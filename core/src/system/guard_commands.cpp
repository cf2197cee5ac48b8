// The page's view of the password guard: the check of an offer's password, and the guard's state
// for one source (whether it would be checked, and who holds the verified session).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>

#include "security/password_guard.h"
#include "security/secure_storage.h"
#include "system/blocking.h"
#include "system/system_commands.h"
#include "util/json.h"
#include "util/secret_wipe.h"

namespace zvr::system {

namespace {

// A refused offer whose lock-out has already run out was refused because strangers' checks were
// all taken: worth another try a little later.
constexpr int64_t kBusyRetryMs = 5000;
constexpr auto kUnansweredSummaryEvery = std::chrono::seconds(10);

// The ID as the relay gave it, fit for one log line.
std::string shown_id(const std::string& source) {
  bool plain = !source.empty() && source.size() <= 64 &&
               std::all_of(source.begin(), source.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  return plain ? source : "(an ID that is not printable)";
}

std::string refusal_reason(security::GuardOutcome o, int64_t blocked_ms) {
  switch (o) {
    case security::GuardOutcome::Wrong: return "wrong password";
    case security::GuardOutcome::Unavailable: return "the secure storage is locked or unreachable";
    case security::GuardOutcome::Refused:
      return "too many attempts, try again in " + std::to_string((blocked_ms + 999) / 1000) + " s";
    case security::GuardOutcome::Verified: break;
  }
  return "";
}

// Refusals left unanswered are told in one line at most every few seconds, not one line each.
void log_unanswered(security::PasswordGuard& guard) {
  static std::atomic<int64_t> last_summary{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = last_summary.load();
  const int64_t every = std::chrono::duration_cast<std::chrono::milliseconds>(kUnansweredSummaryEvery).count();
  if (now - last < every || !last_summary.compare_exchange_strong(last, now)) return;
  if (uint64_t n = guard.take_unanswered()) {
    std::cerr << "[Guard] " << n << " more offer(s) from strangers refused without an answer (the host answers"
              << " strangers at most " << guard.limits().stranger_answers_per_second << " times a second)\n";
  }
}

}  // namespace

awaitable<CommandOutcome> check_offer_password(std::shared_ptr<CoreEngine> engine, std::string source,
                                               std::string session_id, std::string password) {
  auto guard = engine->password_guard;
  auto job = [guard, source, session_id = std::move(session_id), p = util::hold_secret(password)] {
    auto store = [](std::string_view c) { return security::match_static_password(c, /*refuse_empty_stored=*/false); };
    return guard->check_offer(source, session_id, *p, store);
  };
  security::GuardOutcome o = co_await on_blocking_pool(*engine, std::move(job));
  json::Json out = json::Json::object();
  out["outcome"] = std::string(security::outcome_name(o));
  out["answer"] = true;
  out["blockedForMs"] = 0;
  if (o != security::GuardOutcome::Verified) {
    int64_t blocked = 0;
    if (o == security::GuardOutcome::Refused) {
      blocked = guard->blocked_for_ms(source);
      if (blocked <= 0) blocked = kBusyRetryMs;
    }
    const bool answer = guard->answer_refusal(source);
    out["answer"] = answer;
    out["blockedForMs"] = blocked;
    // One line per answered refusal; the ones past the strangers' answer budget are summed up.
    if (answer) std::cerr << "[Guard] Offer from " << shown_id(source) << " refused: " << refusal_reason(o, blocked) << '\n';
    else log_unanswered(*guard);
  }
  co_return CommandOutcome::success(std::move(out));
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
