// The process-wide core object: event bus, connection manager, session slots, signaling handles.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "util/secret_wipe.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime.h"
#include "signaling/signaling_options.h"
#include "signaling/signaling_tasks.h"
#include "util/channels.h"

namespace zvr {

class ConnectionManager;
class RTCPeerConnection;
class RTCDataChannel;
struct FileTransferState;
namespace security {
class PasswordGuard;
}

namespace engine_event {
struct SignalingLog { std::string line; };
struct SignalingStatus { std::string status; };  // "connecting", "online", "offline"
struct Offer { std::string source, pin, sdp; std::optional<std::string> session_id; };
struct Answer { std::string source, sdp; std::optional<std::string> session_id; };
struct Ice { std::string source, candidate; std::optional<std::string> session_id; };
struct ServerError { std::string message; };
struct CustomRequestLogs { std::string source, target; };
struct LoginRequired { std::string source, reason; std::optional<std::string> platform; };
// Every copy the event bus hands out wipes its two passwords when it goes.
struct LoginInput {
  std::string source;
  std::optional<std::string> username;
  std::string auth_password, login_password;
  std::optional<std::string> session_id;
  ~LoginInput() {
    util::wipe_secret(auth_password);
    util::wipe_secret(login_password);
  }
};
struct LoginResult {
  std::string source;
  bool success = false;
  std::string message;
  std::optional<std::string> session_id;
};
}  // namespace engine_event

using EngineEvent = std::variant<engine_event::SignalingLog, engine_event::SignalingStatus, engine_event::Offer,
                                 engine_event::Answer, engine_event::Ice, engine_event::ServerError,
                                 engine_event::CustomRequestLogs, engine_event::LoginRequired,
                                 engine_event::LoginInput, engine_event::LoginResult>;

inline constexpr size_t kEventBusCapacity = 512;

// A value behind its own lock. The core never holds one of these across a co_await.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
  T get() const {
    std::lock_guard g(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard g(mutex);
    value = std::move(v);
  }
};

template <class T>
struct SharedGuarded {
  mutable std::shared_mutex mutex;
  T value{};
  T get() const {
    std::shared_lock g(mutex);
    return value;
  }
  void set(T v) {
    std::unique_lock g(mutex);
    value = std::move(v);
  }
};

// An asynchronous lock that may be held across suspension points (one token in a queue of one).
class AsyncLock {
 public:
  AsyncLock() : AsyncLock(util::make_queue<util::Unit>(1)) {}
  // Waits while another holder has it; a cancelled wait takes nothing.
  boost::asio::awaitable<void> lock() { co_await tokens_.send(util::Unit{}); }
  void unlock() { (void)taken_.try_recv(); }

 private:
  explicit AsyncLock(std::pair<util::QueueSender<util::Unit>, util::QueueReceiver<util::Unit>> q)
      : tokens_(std::move(q.first)), taken_(std::move(q.second)) {}
  util::QueueSender<util::Unit> tokens_;
  util::QueueReceiver<util::Unit> taken_;
};

class CoreEngine : public std::enable_shared_from_this<CoreEngine> {
 public:
  // Creating the engine starts no task. `executor` is the runtime the engine's tasks run on,
  // `blocking` the pool for blocking work.
  static std::shared_ptr<CoreEngine> create(boost::asio::any_io_executor executor,
                                            boost::asio::any_io_executor blocking);

  // A receiver that sees only events published after this call.
  util::BroadcastReceiver<EngineEvent> subscribe_events();
  // Publishes to every current receiver; with none the event is dropped. Never blocks.
  void emit(EngineEvent event);

  boost::asio::any_io_executor executor() const { return executor_; }
  boost::asio::any_io_executor blocking_executor() const { return blocking_; }

  // Fields, in the order the rest of the core knows them.
  std::shared_ptr<ConnectionManager> connection_manager;
  Guarded<std::shared_ptr<RTCPeerConnection>> active_peer_connection;
  Guarded<std::shared_ptr<RTCDataChannel>> file_channel;
  Guarded<std::shared_ptr<RTCDataChannel>> file_control_channel;
  Guarded<std::vector<std::shared_ptr<RTCDataChannel>>> file_data_channels;
  Guarded<std::shared_ptr<FileTransferState>> file_transfer_state;
  Guarded<std::map<std::string, uint64_t>> file_resume_offsets;
  Guarded<std::set<std::string>> completed_file_transfers;
  // The highest "progress" (bytes received) each running host send's receiver reported.
  Guarded<std::map<std::string, uint64_t>> file_receiver_progress;
  Guarded<std::set<std::string>> native_file_transfers;
  Guarded<std::set<std::string>> cancelled_file_transfers;
  Guarded<std::optional<util::QueueSender<std::string>>> signaling_sender;
  std::shared_ptr<SharedGuarded<std::string>> access_pin;
  std::shared_ptr<SharedGuarded<std::string>> remote_id;
  Guarded<std::optional<util::OneShotSender<util::Unit>>> signaling_stop;
  std::shared_ptr<std::atomic<bool>> webrtc_active;
  // The tasks of every session (its loops and the closes of its connection): quit waits for them.
  TaskGroup session_tasks;
  // The gate of every unattended-password check; the program gives it a state file at start.
  std::shared_ptr<security::PasswordGuard> password_guard;

  // Signaling client settings, read when a client starts (intervals, endpoint override).
  Guarded<SignalingOptions> signaling_options;
  // Held by start_native_signaling from taking the old stop sender until the new client runs.
  AsyncLock signaling_start_lock;
  // The signaling client's running tasks, which shutdown waits for.
  std::shared_ptr<SignalingTasks> signaling_tasks = std::make_shared<SignalingTasks>();

  // The signaling client's body (signaling_client.cpp): connects, logs in as `my_id`, keeps the
  // connection alive and reconnects with back-off until `stop` fires or its sender is dropped.
  // Runs on a strand; relays texts from `outgoing` to the current connection.
  boost::asio::awaitable<void> start_signaling_task(std::string my_id, util::QueueReceiver<std::string> outgoing,
                                                    util::OneShotReceiver<util::Unit> stop);

 private:
  CoreEngine(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking);

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
  util::BroadcastSender<EngineEvent> event_sender_;
};

}  // namespace zvr
