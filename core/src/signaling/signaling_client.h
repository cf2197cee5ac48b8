// The native signaling client: the page operations that start, feed and re-key it, and the
// helper other parts use to queue a signaling text. The client itself is
// CoreEngine::start_signaling_task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "command.h"
#include "engine.h"
#include "signaling/signaling_messages.h"
#include "signaling/signaling_options.h"

namespace zvr {

inline constexpr size_t kSignalingOutgoingCapacity = 100;
inline constexpr size_t kSignalingWriterCapacity = 32;
inline constexpr const char* kSignalingNotStartedText = "信令連線未建立";
inline constexpr const char* kSignalingSendFailedPrefix = "發送信令失敗: ";
inline constexpr const char* kSignalingExitLine = "[Native Signaling] 退出信令任務";

// Status texts besides "connecting", "online" (published once the relay has answered the login:
// the first message after it, the pong to the first ping at the latest) and "offline".
// The relay refused the login: the ID is bound to another device's key.
inline constexpr const char* kSignalingStatusIdRefused = "id_refused";
// The device key can be neither read nor made: the client does not log in.
inline constexpr const char* kSignalingStatusNoDeviceKey = "no_device_key";
// The relay will take the login later (too many new devices from this network for now):
// "login_deferred:N", N the seconds until the client tries again by itself.
inline constexpr const char* kSignalingStatusLoginDeferred = "login_deferred";
// The relay's refusal texts.
inline constexpr const char* kLoginRefusedPrefix = "Login refused";
inline constexpr const char* kLoginRefusedIdBound = "Login refused: ID belongs to another device";

// Stores the PIN, stops the running client (and waits the restart wait when there was one),
// installs a new outgoing queue and starts a new client for `my_id`. Always succeeds.
boost::asio::awaitable<CommandOutcome> start_native_signaling(std::shared_ptr<CoreEngine> engine, std::string my_id,
                                                              std::string pin);

// Replaces the stored PIN. Always succeeds.
boost::asio::awaitable<CommandOutcome> update_native_pin(std::shared_ptr<CoreEngine> engine, std::string pin);

// Queues one complete signaling text unchanged, waiting while the queue is full. Fails with
// "信令連線未建立" before any start, "發送信令失敗: channel closed" when the queue is closed.
boost::asio::awaitable<CommandOutcome> send_custom_signaling_message(std::shared_ptr<CoreEngine> engine,
                                                                     std::string message);

// For the core's own producers (ICE candidates, login results): false when no client was ever
// started or the queue is closed. A text queued while the client is offline is dropped later.
boost::asio::awaitable<bool> queue_signaling_text(CoreEngine& engine, std::string text);

// For process exit: stops the running client, closes the outgoing queue and waits until every task
// of every client started so far (a replaced one still leaving included) has ended: true, or
// false when `limit` passed first. Later sends fail as "not started". The runtime may stop once it
// has answered: destroying a runtime while tasks still wait on channels can crash inside Asio
// 1.81's channel shutdown.
boost::asio::awaitable<bool> stop_signaling(std::shared_ptr<CoreEngine> engine,
                                            std::chrono::milliseconds limit = std::chrono::seconds(2));
// The same for a thread outside the runtime (the main thread at quit): blocks until the answer.
bool shutdown_signaling(CoreEngine& engine, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace zvr
