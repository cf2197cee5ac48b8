#include "signaling/signaling_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <random>
#include <utility>

#include "runtime.h"
#include "system/blocking.h"
#include "signaling/signaling_endpoint.h"
#include "signaling/signaling_transport.h"

namespace zvr {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using WriterSlot = Guarded<std::optional<util::QueueSender<std::string>>>;

namespace {

constexpr int kInitialBackoff = 5;
constexpr int kMaxBackoff = 60;

void emit_log(CoreEngine& engine, std::string line) { engine.emit(engine_event::SignalingLog{std::move(line)}); }
void emit_status(CoreEngine& engine, const char* status) { engine.emit(engine_event::SignalingStatus{status}); }

void print_line(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The ID as a terminal may show it: IDs are letters, digits, '-' and '_'; anything else is masked.
std::string shown_id(const std::string& id) {
  std::string out = id.substr(0, 64);
  for (char& c : out)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')) c = '?';
  return out;
}

// A text from the relay as a terminal may show it: control characters masked, at most 200 bytes.
std::string shown_text(const std::string& text) {
  std::string out = text.substr(0, 200);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// What a person at the program's terminal must read (the page shows the same in its panel).
void print_error_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

template <class T>
std::optional<T> clone_slot(Guarded<std::optional<T>>& slot) {
  std::lock_guard g(slot.mutex);
  return slot.value;
}

template <class T>
void replace_slot(Guarded<std::optional<T>>& slot, std::optional<T> v) {
  std::optional<T> old;
  {
    std::lock_guard g(slot.mutex);
    if (slot.value) old.emplace(std::move(*slot.value));
    slot.value.reset();
    if (v) slot.value.emplace(std::move(*v));
  }
  // `old` is dropped outside the lock: dropping the last sender wakes the receiver.
}

bool is_cancellation(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code().message();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Sends each queued text to the current connection's writer, or drops it while there is none.
// Ends when the outgoing queue is closed and empty; the token counts it as running until then.
asio::awaitable<void> relay_task(util::QueueReceiver<std::string> outgoing, std::shared_ptr<WriterSlot> slot,
                                 [[maybe_unused]] SignalingTasks::Token running) {
  while (auto text = co_await outgoing.recv()) {
    auto writer = clone_slot(*slot);
    if (writer) (void)co_await writer->send(std::move(*text));  // false: that connection is gone
  }
}

// Sends queued texts and the keep-alive ping (first tick at once). Ends on a send error.
asio::awaitable<void> writer_task(SignalingSocket& socket, util::QueueReceiver<std::string> queue,
                                  std::chrono::milliseconds ping_interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    // Both results are looked at: a text taken just as the tick won the race must not be lost.
    // (No structured bindings in coroutines: g++ 12 miscompiles them.)
    auto results = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(ex, queue.recv(), asio::deferred), timer.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    std::exception_ptr recv_error = std::get<1>(results);
    std::optional<std::string> text = std::move(std::get<2>(results));
    boost::system::error_code tick_error = std::get<3>(results);
    if (recv_error && tick_error) std::rethrow_exception(recv_error);  // this task was cancelled
    std::vector<std::string> out;
    if (!tick_error) {
      out.push_back(encode_ping());
      next_tick += ping_interval;
    }
    if (!recv_error) {
      if (!text) co_return;  // every sender gone: nothing more can come
      out.push_back(std::move(*text));
    }
    for (auto& t : out) {
      try {
        co_await socket.write_text(t);
      } catch (const boost::system::system_error& e) {
        if (is_cancellation(e.code())) throw;
        co_return;
      }
    }
  }
}

// When anything last arrived on the connection; the reader writes it, the liveness check reads it.
using LastHeard = std::atomic<std::chrono::steady_clock::rep>;

void mark_heard(LastHeard& at) { at = std::chrono::steady_clock::now().time_since_epoch().count(); }

// What the relay made of the login. It sends no acknowledgement, but it answers in order: the first
// message after the login is its refusal, or else a sign that the login was taken (at the latest
// the pong to the ping that follows the login at once).
struct LoginWatch {
  enum class State { Pending, Accepted, Refused, IdBound, Deferred } state = State::Pending;
  long long retry_seconds = 0;  // Deferred: what the relay named
  std::string refusal;          // the relay's text
};

// The wait before asking again when the relay named a time: that time (at least a second, at most
// an hour, whatever it said) and a little more, drawn at random, so that a batch of hosts refused
// together does not come back together.
std::chrono::milliseconds deferred_wait(long long named_seconds) {
  const double named = static_cast<double>(std::clamp(named_seconds, 1LL, 3600LL));
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_real_distribution<double> spread(0, std::max(1.0, named / 10));
  return std::chrono::milliseconds(static_cast<long long>((named + spread(random)) * 1000));
}

// Settles the login on the connection's first frame. A refusal is published here, before the
// reader ends, so that it comes before the status that follows it.
void settle_login(CoreEngine& engine, LoginWatch& watch, const SignalingSocket::Frame& frame) {
  if (frame.text && !frame.oversized) {
    auto message = IncomingMessage::read(frame.data);
    auto* err = message ? std::get_if<IncomingMessage::Error>(&message->value) : nullptr;
    if (err && (err->message.starts_with(kLoginRefusedPrefix) || err->message == "Invalid login")) {
      watch.refusal = err->message;
      if (auto retry = login_retry_seconds(err->message)) {
        watch.state = LoginWatch::State::Deferred;
        watch.retry_seconds = *retry;
      } else {
        watch.state = err->message == kLoginRefusedIdBound ? LoginWatch::State::IdBound : LoginWatch::State::Refused;
      }
      emit_log(engine, "[Native Signaling Server Error] " + err->message);
      if (auto ev = message->to_event()) engine.emit(std::move(*ev));
      return;
    }
  }
  watch.state = LoginWatch::State::Accepted;
  emit_status(engine, "online");
  emit_log(engine, "[Native] WebSocket 已登入並在背景執行");
}

// Received texts waiting for the dispatcher. The reader stops reading only when this many wait.
constexpr size_t kReceivedCapacity = 16;

// Reads frames and hands each text to the dispatcher, so that a read is always pending while
// earlier messages are parsed and published: the socket answers the server's pings meanwhile,
// however long that takes. Ends at the end of the stream or on a read error.
asio::awaitable<void> reader_task(CoreEngine& engine, SignalingSocket& socket, size_t max_message,
                                  LastHeard& last_heard, LoginWatch& login,
                                  util::QueueSender<std::string> received) {
  for (;;) {
    SignalingSocket::Frame frame;
    try {
      frame = co_await socket.read(max_message);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e.code())) throw;
      if (e.code() == boost::beast::websocket::error::closed) co_return;
      emit_log(engine, "[Native WS Error] " + e.code().message());
      co_return;
    }
    mark_heard(last_heard);
    if (login.state == LoginWatch::State::Pending) {
      settle_login(engine, login, frame);
      if (login.state != LoginWatch::State::Accepted) co_return;  // the relay closes it anyway
      if (frame.text && !frame.oversized) {
        // The first message is published like any other.
        if (!co_await received.send(std::move(frame.data))) co_return;
        continue;
      }
    }
    if (frame.oversized) {
      emit_log(engine, "[Native WS Error] message larger than " + std::to_string(max_message) + " bytes dropped");
      continue;
    }
    if (!frame.text) continue;
    if (!co_await received.send(std::move(frame.data))) co_return;
  }
}

// Publishes every received message as its engine event, in the order received. Runs off the
// connection's strand; ends once the reader is gone and everything it handed over is published.
asio::awaitable<void> dispatch_task(std::shared_ptr<CoreEngine> engine, util::QueueReceiver<std::string> received,
                                    [[maybe_unused]] SignalingTasks::Token running) {
  while (auto text = co_await received.recv()) {
    auto message = IncomingMessage::read(*text);
    if (!message) continue;  // not a message for the native client
    if (auto* err = std::get_if<IncomingMessage::Error>(&message->value))
      emit_log(*engine, "[Native Signaling Server Error] " + err->message);
    if (auto ev = message->to_event()) engine->emit(std::move(*ev));
  }
}

// Ends once nothing has arrived for `silence`: the server answers every ping, so a connection
// that stays quiet past a ping interval plus the answer time is dead even while writes succeed.
asio::awaitable<void> liveness_task(const LastHeard& last_heard, std::chrono::milliseconds silence) {
  using clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    clock::time_point deadline = clock::time_point(clock::duration(last_heard.load())) + silence;
    if (clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(use_awaitable);
  }
}

struct ConnectResult {
  std::unique_ptr<SignalingSocket> socket;
  std::string error;
};

asio::awaitable<ConnectResult> connect_attempt(SignalingEndpoint endpoint, NameLookup lookup) {
  // co_await only as a whole statement here: g++ 12 destroys the result of a co_await inside a
  // braced initialiser twice.
  try {
    ConnectResult done;
    done.socket = co_await connect_signaling(endpoint, lookup);
    co_return done;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e.code())) throw;
    co_return ConnectResult{nullptr, e.code().message()};
  } catch (...) {
    co_return ConnectResult{nullptr, error_text(std::current_exception())};
  }
}

asio::awaitable<void> run_client(std::shared_ptr<CoreEngine> engine, std::string my_id,
                                 util::QueueReceiver<std::string> outgoing, util::OneShotReceiver<util::Unit> stop) {
  SignalingTasks::Token running = engine->signaling_tasks->enter();
  co_await engine->start_signaling_task(std::move(my_id), std::move(outgoing), std::move(stop));
}

}  // namespace

asio::awaitable<void> CoreEngine::start_signaling_task(std::string my_id, util::QueueReceiver<std::string> outgoing,
                                                       util::OneShotReceiver<util::Unit> stop) {
  const SignalingOptions options = signaling_options.get();
  const std::string url = effective_signaling_url(options);
  auto ex = co_await asio::this_coro::executor;
  auto writer_slot = std::make_shared<WriterSlot>();
  spawn_task(ex, relay_task(std::move(outgoing), writer_slot, signaling_tasks->enter()), "signaling relay");

  int backoff = kInitialBackoff;
  // Loaded once per client; asked for again at each attempt until the source gives it.
  std::string device_key;
  bool key_failure_printed = false;
  bool deferral_printed = false;  // once per streak of deferred logins
  // Waits the current back-off (a stop cuts it short; the loop top sees it) and doubles it.
  auto wait_backoff = [&]() -> asio::awaitable<void> {
    co_await (sleep_for(options.backoff_unit * backoff) || stop.recv());
    backoff = std::min(backoff * 2, kMaxBackoff);
  };

  for (;;) {
    if (stop.try_recv() != util::OneShotReceiver<util::Unit>::State::Empty) {
      print_line(kSignalingExitLine);
      co_return;
    }
    emit_log(*this, "[Native] 嘗試連線到信令伺服器: " + url);
    emit_status(*this, "connecting");

    auto endpoint = parse_signaling_url(url);
    if (!endpoint) {
      emit_log(*this, "[Native Error] URL 解析錯誤: " + endpoint.error().message());
      co_await wait_backoff();
      continue;
    }

    if (options.device_key && device_key.empty()) {
      // The key, or why there is none (a result type the pool can hand back).
      auto job = [source = options.device_key]() -> std::pair<std::string, std::string> {
        auto key = source();
        if (key) return {std::move(*key), {}};
        return {{}, key.error().display()};
      };
      auto loaded = co_await (system::on_blocking_pool(*this, std::move(job)) || stop.recv());
      if (loaded.index() == 1) continue;  // stopped: the loop top ends the client
      std::pair<std::string, std::string>& got = std::get<0>(loaded);  // no structured binding: g++ 12
      if (got.first.empty()) {
        // No login without the key: a keyless login would leave the ID to the next key.
        emit_log(*this, "[Native Error] 無法取得裝置金鑰 (device key unavailable: " + got.second + ")，不登入，" +
                            std::to_string(backoff) + "秒後重試");
        emit_status(*this, kSignalingStatusNoDeviceKey);
        if (!std::exchange(key_failure_printed, true))
          print_error_line("[Native Signaling] Error: this host's device key can be neither read nor made (" +
                           got.second + "); the host does not log in until it can, and asks again with every attempt.");
        co_await wait_backoff();
        continue;
      }
      device_key = std::move(got.first);
    }

    // A stop also cuts a running attempt short, so a replaced client can never log in late.
    asio::steady_timer limit(ex, options.connect_limit);
    auto attempt =
        co_await (connect_attempt(*endpoint, options.lookup) || limit.async_wait(use_awaitable) || stop.recv());
    // A stop that arrived together with the connection also wins: the loop top ends the client.
    if (attempt.index() == 2 || stop.try_recv() != util::OneShotReceiver<util::Unit>::State::Empty) continue;
    if (attempt.index() == 1) {
      emit_log(*this, "[Native Error] 連線信令伺服器逾時 (15s)，" + std::to_string(backoff) + "秒後重試");
      emit_status(*this, "offline");
      co_await wait_backoff();
      continue;
    }
    ConnectResult connected = std::move(std::get<0>(attempt));
    if (!connected.socket) {
      emit_log(*this, "[Native Error] 連線信令伺服器失敗: " + connected.error + ", " + std::to_string(backoff) +
                          "秒後重試");
      emit_status(*this, "offline");
      co_await wait_backoff();
      continue;
    }

    backoff = kInitialBackoff;
    emit_log(*this, "[Native] 已成功建立 WebSocket 連線，正在登入...");
    SignalingSocket& socket = *connected.socket;
    std::string login_error;
    try {
      co_await socket.write_text(encode_login(my_id, device_key));
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e.code())) throw;
      login_error = e.code().message();
    }
    if (!login_error.empty()) {
      emit_log(*this, "[Native Error] 發送登入封包失敗: " + login_error);
      emit_status(*this, "offline");
      connected.socket.reset();
      co_await wait_backoff();
      continue;
    }

    auto received = util::make_queue<std::string>(kReceivedCapacity);
    spawn_task(executor(), dispatch_task(shared_from_this(), std::move(received.second), signaling_tasks->enter()),
               "signaling dispatcher");
    auto writer_queue = util::make_queue<std::string>(kSignalingWriterCapacity);
    replace_slot(*writer_slot, std::optional(std::move(writer_queue.first)));
    // "online" follows once the relay has answered the login (the reader sees it).

    LastHeard last_heard;
    mark_heard(last_heard);
    LoginWatch login;
    const auto silence = options.ping_interval + options.pong_timeout;
    auto ended = co_await (reader_task(*this, socket, options.max_message, last_heard, login,
                                       std::move(received.first)) ||
                           writer_task(socket, std::move(writer_queue.second), options.ping_interval) ||
                           liveness_task(last_heard, silence) || stop.recv());
    if (ended.index() == 3) {
      emit_log(*this, "[Native Signaling] 收到中止信號，主動結束連線");
      co_return;
    }
    if (ended.index() == 2) {
      emit_log(*this, "[Native WS Error] nothing received from the signaling server for " +
                          std::to_string(silence.count()) + " ms");
    }
    emit_log(*this, ended.index() == 1 ? "[Native Signaling] 寫入任務結束，連線中斷"
                                       : "[Native Signaling] 讀取任務結束，連線中斷");
    replace_slot(*writer_slot, std::optional<util::QueueSender<std::string>>());
    connected.socket.reset();
    if (login.state == LoginWatch::State::Accepted) deferral_printed = false;
    if (login.state == LoginWatch::State::Deferred) {
      // The relay takes this login later and says when: asking sooner cannot help, later wastes time.
      const auto wait = deferred_wait(login.retry_seconds);
      const long long wait_s = (wait.count() + 999) / 1000;
      emit(engine_event::SignalingStatus{std::string(kSignalingStatusLoginDeferred) + ":" + std::to_string(wait_s)});
      std::string line = "[Native Signaling] The relay will take this host's login later (\"" + shown_text(login.refusal) +
                         "\"); this host tries again in " + std::to_string(wait_s) + " s by itself.";
      emit_log(*this, line);
      if (!std::exchange(deferral_printed, true)) print_error_line(line);
      co_await (sleep_for(wait) || stop.recv());
      continue;
    }
    if (login.state == LoginWatch::State::IdBound) {
      // Retrying soon cannot help: only a new ID or the relay's operator can.
      const auto wait_s = std::chrono::duration_cast<std::chrono::seconds>(options.refused_wait).count();
      emit_status(*this, kSignalingStatusIdRefused);
      const std::string id = shown_id(my_id);
      std::string line = "[Native Signaling] Error: login refused: the relay says ID " + id +
                         " belongs to another device. This host stays offline and asks again in " +
                         std::to_string(wait_s) +
                         " s. Way out: give this host a new ID, or have the relay's operator release the ID "
                         "(zvr_relay --state FILE --release " +
                         id + ").";
      emit_log(*this, line);
      print_error_line(line);
      co_await (sleep_for(options.refused_wait) || stop.recv());
      continue;
    }
    emit_status(*this, "offline");
    emit_log(*this, "[Native Signaling] 連線已斷開，" + std::to_string(backoff) + "秒後嘗試重新連線...");
    co_await wait_backoff();
  }
}

asio::awaitable<CommandOutcome> start_native_signaling(std::shared_ptr<CoreEngine> engine, std::string my_id,
                                                       std::string pin) {
  engine->access_pin->set(std::move(pin));

  co_await engine->signaling_start_lock.lock();
  struct Unlock {
    CoreEngine& e;
    ~Unlock() { e.signaling_start_lock.unlock(); }
  } unlock{*engine};

  std::optional<util::OneShotSender<util::Unit>> previous;
  {
    std::lock_guard g(engine->signaling_stop.mutex);
    if (engine->signaling_stop.value) previous.emplace(std::move(*engine->signaling_stop.value));
    engine->signaling_stop.value.reset();
  }
  if (previous) {
    (void)previous->send(util::Unit{});  // the previous client may have ended already
    previous.reset();
    co_await sleep_for(engine->signaling_options.get().restart_wait);
  }

  auto stop = util::make_oneshot<util::Unit>();
  replace_slot(engine->signaling_stop, std::optional(std::move(stop.first)));
  auto outgoing = util::make_queue<std::string>(kSignalingOutgoingCapacity);
  replace_slot(engine->signaling_sender, std::optional(std::move(outgoing.first)));

  spawn_task(asio::make_strand(engine->executor()),
             run_client(engine, std::move(my_id), std::move(outgoing.second), std::move(stop.second)), "signaling client");
  co_return CommandOutcome::success();
}

asio::awaitable<CommandOutcome> update_native_pin(std::shared_ptr<CoreEngine> engine, std::string pin) {
  engine->access_pin->set(std::move(pin));
  print_line("[Native] PIN 碼已同步更新");
  co_return CommandOutcome::success();
}

asio::awaitable<CommandOutcome> send_custom_signaling_message(std::shared_ptr<CoreEngine> engine,
                                                              std::string message) {
  auto sender = clone_slot(engine->signaling_sender);
  if (!sender) co_return CommandOutcome::failure(kSignalingNotStartedText);
  if (!co_await sender->send(std::move(message)))
    co_return CommandOutcome::failure(std::string(kSignalingSendFailedPrefix) + util::kQueueClosedText);
  co_return CommandOutcome::success();
}

asio::awaitable<bool> stop_signaling(std::shared_ptr<CoreEngine> engine, std::chrono::milliseconds limit) {
  std::optional<util::OneShotSender<util::Unit>> stop;
  {
    std::lock_guard g(engine->signaling_stop.mutex);
    if (engine->signaling_stop.value) stop.emplace(std::move(*engine->signaling_stop.value));
    engine->signaling_stop.value.reset();
  }
  if (stop) (void)stop->send(util::Unit{});
  // The relay ends once its queue is closed and drained.
  replace_slot(engine->signaling_sender, std::optional<util::QueueSender<std::string>>());
  co_return co_await engine->signaling_tasks->wait_idle(limit);
}

bool shutdown_signaling(CoreEngine& engine, std::chrono::milliseconds limit) {
  auto done = asio::co_spawn(engine.executor(), stop_signaling(engine.shared_from_this(), limit), asio::use_future);
  // A little beyond the limit: the wait itself ends at the limit.
  if (done.wait_for(limit + std::chrono::seconds(1)) != std::future_status::ready) return false;
  return done.get();
}

asio::awaitable<bool> queue_signaling_text(CoreEngine& engine, std::string text) {
  auto sender = clone_slot(engine.signaling_sender);
  if (!sender) co_return false;
  co_return co_await sender->send(std::move(text));
}

}  // namespace zvr
