#include "system/login_input.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "os/display_wake.h"
#include "os/keyboard_typer.h"
#include "runtime.h"
#include "security/password_guard.h"
#include "security/secure_storage.h"
#include "system/blocking.h"
#include "util/json.h"
#include "util/secret_wipe.h"

namespace zvr::system {

namespace {

std::mutex g_pauses_mutex;
LoginTypingPauses g_pauses;

LoginTypingPauses pauses() {
  std::lock_guard g(g_pauses_mutex);
  return g_pauses;
}

// One login typed at a time in the whole process: a second request waits for the first to finish
// its Return, so the two passwords never mix in the same field.
std::mutex& login_typing_mutex() {
  static std::mutex m;
  return m;
}

// Blocking. nullopt on success, else the failure text the controller shows: the fixed text for a
// keyboard that cannot be reached at all, the typing job's failure text for one that fails part
// way (the password was not typed whole, so this is no success).
std::optional<std::string> type_login(const std::string& password) {
  std::lock_guard g(login_typing_mutex());
  LoginTypingPauses p = pauses();
  os::wake_display();
  std::this_thread::sleep_for(p.after_wake);
  auto typer = os::KeyboardTyper::create();
  if (!typer) return std::string(kNoKeyboardEventSource);
  if (auto r = (*typer)->type_text(password); !r) return std::string(kLoginJobFailedPrefix) + r.error().message();
  std::this_thread::sleep_for(p.before_return);
  if (auto r = (*typer)->press_return(); !r) return std::string(kLoginJobFailedPrefix) + r.error().message();
  return std::nullopt;
}

}  // namespace

void set_login_typing_pauses(LoginTypingPauses p) {
  std::lock_guard g(g_pauses_mutex);
  g_pauses = p;
}

std::string build_login_result_message(std::string_view target, bool success, std::string_view message,
                                       const std::optional<std::string>& session_id) {
  json::Json msg = json::Json::object();
  msg["message"] = std::string(message);
  msg["sessionId"] = session_id ? json::Json(*session_id) : json::Json(nullptr);
  msg["success"] = success;
  msg["target"] = std::string(target);
  msg["type"] = "login_result";
  return json::write_sorted(msg);
}

boost::asio::awaitable<std::optional<std::string>> send_login_result_to_client(
    std::shared_ptr<CoreEngine> engine, std::string target, bool success, std::string message,
    std::optional<std::string> session_id) {
  std::string text = build_login_result_message(target, success, message, session_id);
  auto sender = engine->signaling_sender.get();  // the slot is held only while copying
  if (!sender) co_return std::string("信令連線未建立");
  bool sent = co_await sender->send(std::move(text));
  if (!sent) co_return std::string("發送登入結果失敗: channel closed");
  co_return std::nullopt;
}

boost::asio::awaitable<LoginAttempt> handle_platform_login_input(std::shared_ptr<CoreEngine> engine,
                                                                 std::optional<std::string> /*username*/,
                                                                 std::string login_password) {
  auto job = [password = util::hold_secret(login_password)] { return type_login(*password); };
  std::optional<std::string> failure;
  try {
    failure = co_await on_blocking_pool(*engine, std::move(job));
  } catch (const std::exception& e) {
    co_return LoginAttempt{false, std::string(kLoginJobFailedPrefix) + e.what()};
  } catch (...) {
    co_return LoginAttempt{false, std::string(kLoginJobFailedPrefix) + "unknown error"};
  }
  if (failure) co_return LoginAttempt{false, *failure};
  co_return LoginAttempt{true, std::string(kLoginCredentialsSent)};
}

boost::asio::awaitable<void> process_host_login_input(std::shared_ptr<CoreEngine> engine,
                                                      engine_event::LoginInput request) {
  // Only the controller of the verified session gets a check, and that check goes through the
  // guard like an offer's; a refused request reads nothing from the store.
  auto guard = engine->password_guard;
  auto check = [guard, source = request.source, session = request.session_id.value_or(""),
                candidate = util::hold_secret(request.auth_password)] {
    auto store = [](std::string_view c) { return security::match_static_password(c, /*refuse_empty_stored=*/true); };
    return guard->check_login(source, session, *candidate, store);
  };
  security::GuardOutcome outcome = co_await on_blocking_pool(*engine, std::move(check));
  // Refusals to strangers share the host's budget for them: past it, no answer and no line.
  if (outcome != security::GuardOutcome::Verified && !guard->answer_refusal(request.source)) {
    util::wipe_secret(request.login_password);
    co_return;
  }
  LoginAttempt attempt{false, std::string(kInvalidUnattendedPassword)};
  switch (outcome) {
    case security::GuardOutcome::Verified:
      attempt = co_await handle_platform_login_input(engine, std::move(request.username),
                                                     std::move(request.login_password));
      break;
    case security::GuardOutcome::Unavailable:
      attempt.message = std::string(kSecureStorageUnavailable);
      std::cerr << "[Login] Remote login from " << request.source
                << " not checked: the secure storage is locked or unreachable\n";
      break;
    case security::GuardOutcome::Refused:
      std::cerr << "[Login] Remote login from " << request.source
                << " refused without a check (not the verified session's controller, or too many attempts)\n";
      break;
    case security::GuardOutcome::Wrong:
      break;
  }
  util::wipe_secret(request.login_password);  // moved from, or never used
  // A failure to hand the answer to signaling is dropped: the controller simply hears nothing.
  (void)co_await send_login_result_to_client(engine, std::move(request.source), attempt.success,
                                             std::move(attempt.message), std::move(request.session_id));
}

void start_login_input_task(std::shared_ptr<CoreEngine> engine, engine_event::LoginInput request) {
  auto ex = engine->executor();
  spawn_task(ex, process_host_login_input(std::move(engine), std::move(request)), "login_input");
}

}  // namespace zvr::system
