// Remote login at a locked host: check the controller's unattended password, type the account
// password and Return into whatever holds the keyboard focus, answer with a login_result message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine.h"

namespace zvr::system {

inline constexpr std::string_view kInvalidUnattendedPassword = "Invalid Zavro unattended password.";
// The stored password could not be read (locked or unreachable secure storage): not a wrong guess.
inline constexpr std::string_view kSecureStorageUnavailable =
    "Zavro could not read its secure storage (locked or unavailable); try again later.";
inline constexpr std::string_view kLoginCredentialsSent = "macOS 登入憑證已送出，正在等待桌面 Session 喚醒...";
// The keyboard cannot be reached at all (no display, no input extension): nothing was typed.
inline constexpr std::string_view kNoKeyboardEventSource = "無法建立 CGEventSource";
// Followed by what failed: the typing job did not finish.
inline constexpr std::string_view kLoginJobFailedPrefix = "登入輸入工作失敗: ";

// A request is checked only when it comes from the controller of the verified session (its source
// and session id), through the engine's password guard.
// What the desktop's event bridge calls for each EngineEvent LoginInput: starts one task on the
// engine's runtime and returns at once.
void start_login_input_task(std::shared_ptr<CoreEngine> engine, engine_event::LoginInput request);

// The task itself; ends once the answer is handed to signaling (or dropped when it cannot be).
boost::asio::awaitable<void> process_host_login_input(std::shared_ptr<CoreEngine> engine,
                                                      engine_event::LoginInput request);

struct LoginAttempt {
  bool success = false;
  std::string message;
};
// Types the password and Return on the blocking pool. Requests are serialised process-wide, so
// two passwords never interleave.
boost::asio::awaitable<LoginAttempt> handle_platform_login_input(std::shared_ptr<CoreEngine> engine,
                                                                 std::optional<std::string> username,
                                                                 std::string login_password);

// {"message","sessionId","success","target","type":"login_result"}: compact, keys sorted, a
// missing session id as null.
std::string build_login_result_message(std::string_view target, bool success, std::string_view message,
                                       const std::optional<std::string>& session_id);

// nullopt once the text is queued for signaling; else why it could not be.
boost::asio::awaitable<std::optional<std::string>> send_login_result_to_client(
    std::shared_ptr<CoreEngine> engine, std::string target, bool success, std::string message,
    std::optional<std::string> session_id);

// Pauses of the typing routine: after waking the display, and between the password and Return.
struct LoginTypingPauses {
  std::chrono::milliseconds after_wake{300};
  std::chrono::milliseconds before_return{100};
};
void set_login_typing_pauses(LoginTypingPauses pauses);

}  // namespace zvr::system
