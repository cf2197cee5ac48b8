// Page-command bodies of the host's system services. Asynchronous bodies run as runtime tasks and
// move every blocking system call to the engine's blocking pool. Argument checking (missing keys,
// wrong JSON types) is the dispatcher's; these take typed arguments.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "command.h"
#include "engine.h"

namespace zvr::system {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Unattended access password.
awaitable<CommandOutcome> set_static_password(std::shared_ptr<CoreEngine> engine, std::string password);
awaitable<CommandOutcome> verify_static_password(std::shared_ptr<CoreEngine> engine, std::string password);
awaitable<CommandOutcome> check_has_static_password(std::shared_ptr<CoreEngine> engine);
awaitable<CommandOutcome> delete_static_password(std::shared_ptr<CoreEngine> engine);
// Through the password guard: {"outcome","answer","blockedForMs"}. "outcome" is "verified",
// "wrong", "refused" (not checked) or "unavailable" (the store could not be read); "verified" makes
// (source, sessionId) the verified session. "answer" false: the refusal is left unanswered (the
// strangers' answer budget is spent). "blockedForMs": for "refused", when to try again.
awaitable<CommandOutcome> check_offer_password(std::shared_ptr<CoreEngine> engine, std::string source,
                                               std::string session_id, std::string password);
// {"blockedForMs","known","verifiedSessionId","verifiedSource"} for `source`.
awaitable<CommandOutcome> password_guard_status(std::shared_ptr<CoreEngine> engine, std::string source);

// Screen lock, display wake, permissions.
awaitable<CommandOutcome> check_host_screen_locked(std::shared_ptr<CoreEngine> engine);
awaitable<CommandOutcome> wake_display(std::shared_ptr<CoreEngine> engine);
awaitable<CommandOutcome> check_macos_permissions(std::shared_ptr<CoreEngine> engine);

// Desktop utilities.
awaitable<CommandOutcome> wake_device(std::shared_ptr<CoreEngine> engine, std::string mac);
CommandOutcome get_local_mac_address();  // synchronous
awaitable<CommandOutcome> read_clipboard(std::shared_ptr<CoreEngine> engine);
awaitable<CommandOutcome> write_clipboard(std::shared_ptr<CoreEngine> engine, std::string text);
awaitable<CommandOutcome> plug_virtual_monitor(std::shared_ptr<CoreEngine> engine, uint32_t index, uint32_t width,
                                               uint32_t height, uint32_t refresh_rate);
awaitable<CommandOutcome> unplug_virtual_monitor(std::shared_ptr<CoreEngine> engine, uint32_t index);
awaitable<CommandOutcome> open_login_items_settings(std::shared_ptr<CoreEngine> engine);

}  // namespace zvr::system
