// Plug points of the host session. The settable ones are filled by the areas that own them; the
// INTERIM sections stand in for parts that land from other areas and are replaced by calls into
// them (system-control channels, clipboard channel, ICE server reading, connection manager).
#include "session/session_plugs.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "engine.h"
#include "os/clipboard.h"
#include "runtime.h"
#include "session/host_session.h"
#include "session/session_events.h"
#include "session/spawn.h"
#include "util/json.h"
#include "util/utf8.h"

namespace zvr::session {

namespace asio = boost::asio;

namespace {
// Guards the four plug fields below; each getter copies its field under the lock and calls the
// copy only after releasing it.
std::mutex g_mutex;
SessionMediaFactory g_media_factory;
std::function<std::optional<nlohmann::json>()> g_monitor_list;
InputPacketFn g_input;
std::function<void()> g_release_all;
}  // namespace

void set_session_media_factory(SessionMediaFactory factory) {
  std::lock_guard g(g_mutex);
  g_media_factory = std::move(factory);
}

// Calling the copy outside the lock means a plug that itself calls a setter here cannot deadlock
// on this non-recursive mutex.
std::unique_ptr<SessionMedia> make_session_media() {
  SessionMediaFactory f;
  {
    std::lock_guard g(g_mutex);
    f = g_media_factory;
  }
  // With no factory installed, the session gets no media object.
  return f ? f() : nullptr;
}

void set_monitor_list_provider(std::function<std::optional<nlohmann::json>()> provider) {
  std::lock_guard g(g_mutex);
  g_monitor_list = std::move(provider);
}

std::optional<nlohmann::json> build_monitor_list_message() {
  std::function<std::optional<nlohmann::json>()> f;
  {
    std::lock_guard g(g_mutex);
    f = g_monitor_list;
  }
  // With no provider, the result is nullopt and the open handler sends no monitor_list message.
  return f ? f() : std::nullopt;
}

void set_input_packet_fn(InputPacketFn fn) {
  std::lock_guard g(g_mutex);
  g_input = std::move(fn);
}

void handle_input_packet(std::string_view label, std::span<const uint8_t> bytes, std::atomic<uint32_t>& seq) {
  InputPacketFn f;
  {
    std::lock_guard g(g_mutex);
    f = g_input;
  }
  // With no function installed, the packet is dropped.
  if (f) f(label, bytes, seq);
}

void set_release_all_input_fn(std::function<void()> fn) {
  std::lock_guard g(g_mutex);
  g_release_all = std::move(fn);
}

void release_all_input() {
  std::function<void()> f;
  {
    std::lock_guard g(g_mutex);
    f = g_release_all;
  }
  if (f) f();
}

namespace {

// Decoding shared by the JSON channels: UTF-8 text, a JSON object, a text "type"; else nullopt.
struct Decoded {
  json::Document doc;
  std::string type;
};
// Binary messages are read as text bytes. Any step that fails gives nullopt: e.g. {"type":5} fails
// the string check, and a top-level array fails the object check.
std::optional<Decoded> decode(const RTCDataChannel::Message& m) {
  std::string text = m.is_binary ? std::string(m.data.begin(), m.data.end()) : m.text;
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  auto t = doc->value.find("type");
  if (t == doc->value.end() || !t->is_string()) return std::nullopt;
  std::string type = t->get<std::string>();
  return Decoded{std::move(*doc), std::move(type)};
}

}  // namespace

// ---- INTERIM: system-control channels (replaced by the system-control area's handlers) ----

void install_system_control_handler(std::shared_ptr<CoreEngine> engine, std::shared_ptr<RTCDataChannel> channel,
                                    std::shared_ptr<RTCPeerConnection> pc, Flag session_running) {
  // The handler is stored on the channel itself, so it captures a weak pointer; a strong one would
  // make the channel keep itself alive.
  std::weak_ptr<RTCDataChannel> weak = channel;
  channel->on_message([engine, weak, pc, session_running](RTCDataChannel::Message m) {
    auto d = decode(m);
    if (!d) return;
    auto ch = weak.lock();
    if (d->type == "input_ping") {
      nlohmann::json pong;
      auto s = d->doc.value.find("sentAt");
      // sentAt is echoed as whatever JSON value arrived, or null when absent:
      // {"sentAt":123,"type":"input_ping"} gives {"sentAt":123,"type":"input_pong"}.
      pong["sentAt"] = s == d->doc.value.end() ? nlohmann::json() : *s;
      pong["type"] = "input_pong";
      if (ch) {
        if (auto r = ch->send_text(json::write_sorted(pong)); !r) {
          err_line("[input-health] Failed to send input pong: " + r.error().message());
        }
      }
    } else if (d->type == "session_disconnect") {
      // The message callback cannot await, so ending the session runs as a separate task on the
      // engine's executor.
      session::spawn_fn(engine->executor(), [engine, pc, session_running]() -> asio::awaitable<void> {
        co_await end_session_on_client_logout(engine, pc, session_running);
      }, "session_disconnect");
    } else if (d->type == "file_transfer_priority") {
      auto a = d->doc.value.find("active");
      // Only a JSON boolean true enables priority; "true", 1 or a missing field all give false.
      bool active = a != d->doc.value.end() && a->is_boolean() && a->get<bool>();
      session::spawn_fn(engine->executor(), [engine, active]() -> asio::awaitable<void> {
        co_await set_transfer_priority(*engine, active);
        out_line(std::string("[file-transfer] Transfer priority mode ") + (active ? "enabled" : "disabled"));
      }, "file_transfer_priority");
    }
  });
}

void install_host_system_control_handlers(std::shared_ptr<RTCDataChannel> channel,
                                          std::optional<nlohmann::json> monitor_list,
                                          std::shared_ptr<util::WatchSender<uint32_t>> monitor_index) {
  std::weak_ptr<RTCDataChannel> weak = channel;
  // On open, the monitor list is sent before host_info when there is one.
  channel->on_open([weak, monitor_list] {
    auto ch = weak.lock();
    if (!ch) return;
    if (monitor_list) (void)ch->send_text(json::write_sorted(*monitor_list));
    out_line("[SystemControl] DataChannel opened");
    (void)ch->send_text(R"({"os":"linux","type":"host_info"})");
  });
  channel->on_message([monitor_index](RTCDataChannel::Message m) {
    auto d = decode(m);
    if (!d || d->type != "switch_monitor" || !monitor_index) return;
    auto i = d->doc.value.find("index");
    // The index must be a non-negative JSON integer that fits in 32 bits; -1, 1.0 and 4294967296
    // are all ignored.
    if (i != d->doc.value.end() && i->is_number_unsigned() && i->get<uint64_t>() <= UINT32_MAX) {
      monitor_index->send(static_cast<uint32_t>(i->get<uint64_t>()));
    }
  });
}

// ---- INTERIM: clipboard channel (replaced by the clipboard area's handlers) ----

void install_clipboard_handlers(std::shared_ptr<RTCDataChannel> channel, Flag session_running,
                                asio::any_io_executor executor) {
  // The message handler and the poll task share the last text known to both sides, so the poll
  // does not send a text just received from the controller back to it.
  auto last = std::make_shared<std::mutex>();
  auto last_text = std::make_shared<std::string>();
  std::weak_ptr<RTCDataChannel> weak = channel;
  channel->on_message([weak, last, last_text](RTCDataChannel::Message m) {
    auto d = decode(m);
    if (!d) return;
    auto cb = os::clipboard();
    if (d->type == "clipboard_push") {
      auto t = d->doc.value.find("text");
      if (t == d->doc.value.end() || !t->is_string()) return;
      std::string text = t->get<std::string>();
      {
        // This is recorded even when no clipboard is available, so the poll treats the text as
        // already known.
        std::lock_guard g(*last);
        *last_text = text;
      }
      if (!cb) return;
      (void)cb->write_text(text);
      size_t chars = 0;
      // Counts code points, not bytes: "é" is two bytes but counts as one.
      util::for_each_code_point(text, [&](char32_t, std::string_view, bool) { ++chars; });
      err_line("[clipboard] 已同步剪貼簿內容 (" + std::to_string(chars) + " 字元)");
    } else if (d->type == "clipboard_request") {
      if (!cb) return;
      auto r = cb->read_text();
      // A failed read, or no text on the clipboard, sends nothing.
      if (!r || !*r) return;
      std::lock_guard g(*last);
      *last_text = **r;
      nlohmann::json msg{{"text", **r}, {"type", "clipboard_push"}};
      if (auto ch = weak.lock()) {
        if (auto s = ch->send_text(json::write_sorted(msg)); !s) {
          err_line("[clipboard] 回傳 host 剪貼簿至 client 失敗: " + s.error().message());
        }
      }
    }
  });
  // Each open starts one poll task, which checks the host clipboard every 1500 ms.
  channel->on_open([weak, last, last_text, session_running, executor] {
    session::spawn_fn(executor, [weak, last, last_text, session_running]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        auto ch = weak.lock();
        // The task ends once the session flag is cleared, the channel is gone, or the channel is
        // no longer open.
        if (!session_running->load(std::memory_order_acquire) || !ch ||
            ch->ready_state() != RTCDataChannel::State::Open) {
          co_return;
        }
        auto cb = os::clipboard();
        if (cb) {
          auto r = cb->read_text();
          // An empty clipboard is skipped, and only text that differs from the last known text is
          // pushed.
          if (r && *r && !(*r)->empty()) {
            std::lock_guard g(*last);
            if (**r != *last_text) {
              *last_text = **r;
              nlohmann::json msg{{"text", **r}, {"type", "clipboard_push"}};
              if (auto s = ch->send_text(json::write_sorted(msg)); !s) {
                err_line("[clipboard] 推送 host 剪貼簿至 client 失敗: " + s.error().message());
                // One failed send ends polling for this channel.
                co_return;
              }
            }
          }
        }
        // Drops the strong reference before sleeping, so the poll does not keep the channel alive
        // across the wait.
        ch.reset();
        timer.expires_after(std::chrono::milliseconds(1500));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }, "clipboard_poll_task");
  });
}

// ---- INTERIM: file-transfer channels (the file-transfer area installs its handlers here) ----

void install_file_transfer_handlers(FileChannelKind, std::shared_ptr<CoreEngine>, std::shared_ptr<RTCDataChannel>) {}

// ---- INTERIM: ICE server reading and the connection manager ----

Result<std::vector<webrtc::IceServer>> resolve_page_ice_servers(const std::optional<nlohmann::json>& turn_servers) {
  // An absent or null value gives an empty list; a value that is not an array is an error.
  std::vector<webrtc::IceServer> out;
  if (!turn_servers || turn_servers->is_null()) return out;
  if (!turn_servers->is_array()) return CoreError::network("invalid type: expected a sequence");
  for (const auto& e : *turn_servers) {
    // Each entry must be an object with "urls"; the first bad entry rejects the whole list.
    if (!e.is_object() || !e.contains("urls")) return CoreError::network("missing field `urls`");
    webrtc::IceServer s;
    const auto& u = e["urls"];
    // "urls" may be a string or an array of strings: {"urls":["turn:a","turn:b"]} gives two URLs,
    // while {"urls":5} or an array holding a number is an error.
    if (u.is_string()) s.urls.push_back(u.get<std::string>());
    else if (u.is_array() && std::all_of(u.begin(), u.end(), [](auto& x) { return x.is_string(); }))
      for (auto& x : u) s.urls.push_back(x.get<std::string>());
    else return CoreError::network("data did not match any variant of untagged enum TurnUrls");
    // A username or credential that is not a string is skipped rather than rejected.
    if (e.contains("username") && e["username"].is_string()) s.username = e["username"].get<std::string>();
    if (e.contains("credential") && e["credential"].is_string()) s.credential = e["credential"].get<std::string>();
    s.password_credential = true;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {
// Guards the quality and metrics pair, so a reader always gets both values from the same moment.
std::mutex g_cm_mutex;
QualityConfig g_quality;
NetworkMetrics g_metrics;
}  // namespace

void spawn_link_monitor(std::shared_ptr<CoreEngine>, std::shared_ptr<RTCPeerConnection>) {}

util::WatchReceiver<QualityConfig> subscribe_quality(CoreEngine&) {
  // A single sender is created on the first call and shared by all subscribers, which read the
  // default QualityConfig it started with.
  static util::WatchSender<QualityConfig> tx{QualityConfig{}};
  return tx.subscribe();
}

asio::awaitable<std::pair<QualityConfig, NetworkMetrics>> current_quality_and_metrics(CoreEngine&) {
  std::lock_guard g(g_cm_mutex);
  co_return std::pair{g_quality, g_metrics};
}

asio::awaitable<void> update_metrics(CoreEngine&, NetworkMetrics metrics) {
  std::lock_guard g(g_cm_mutex);
  // Replaces the whole metrics value; later reads return this one.
  g_metrics = metrics;
  co_return;
}

asio::awaitable<void> set_transfer_priority(CoreEngine&, bool) { co_return; }

}  // namespace zvr::session
