// Plays the page's host role for the browser tests (session and file transfer): reads one JSON
// command per line on stdin, answers "@@" + JSON lines on stdout (other stdout/stderr lines are
// the host's own log).
//   {"id":1,"cmd":"offer","sdp":"...","remoteId":"123456789"}  -> answer SDP
//   {"id":2,"cmd":"candidate","candidate":"{...}"}             -> add_ice_candidate_to_native
//   {"id":3,"cmd":"disconnect"} / {"cmd":"status"} / {"cmd":"set_clipboard","text":"..."}
//   {"id":4,"cmd":"signaling"}: installs an outgoing signaling queue, shown as "signaling-out"
//   {"id":5,"cmd":"pointer"}: with --xvfb, the X pointer's position on the private display
//   {"id":6,"cmd":"resources"}: the process's open fds, threads and resident memory
//   {"id":7,"cmd":"send_file","path":"..."}  -> send_file_to_client's outcome
//   {"id":8,"cmd":"cancel"}                  -> cancel_active_file_transfer
//   {"id":9,"cmd":"raw","bytes":N}           -> N bytes unframed on the file control channel, in ms
//   {"cmd":"quit"}
// Page events and clipboard writes are reported as {"event":...}.
// With --signaling ID (and ZVR_SIGNALING_URL naming the relay) it also plays the page's part of
// the road of a connection: logs in under ID, answers each offer that arrives through signaling
// (sending the answer back through the relay) and hands the controller's candidates over once
// its answer has been sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <string>

#include "engine.h"
#include "file_transfer/protocol.h"
#include "file_transfer/sender.h"
#include "os/clipboard.h"
#include "runtime.h"
#include "session/host_session.h"
#include "session/host_shutdown.h"
#include "session/session_commands.h"
#include "page_events.h"
#include "session/webrtc_session.h"
#include "signaling/signaling_client.h"
#include "support/media_x11.h"
#include "support/process_resources.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rewrite the engine's BroadcastResult<...>::Status below

namespace {

using nlohmann::ordered_json;
std::mutex g_out;

void report(const ordered_json& j) {
  std::lock_guard g(g_out);
  // One write per report: the core's own log lines go to stdout from other threads.
  std::string line = "@@" + j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The system clipboard of the desktop program is the GUI toolkit's; here it is kept in memory.
class MemoryClipboard : public zvr::os::Clipboard {
 public:
  zvr::Result<std::optional<std::string>> read_text() override {
    std::lock_guard g(m_);
    return text_;
  }
  zvr::Result<void> write_text(const std::string& text) override {
    {
      std::lock_guard g(m_);
      text_ = text;
    }
    report({{"event", "clipboard-written"}, {"payload", text}});
    return {};
  }
  void set(std::string t) {
    std::lock_guard g(m_);
    text_ = std::move(t);
  }

 private:
  std::mutex m_;
  std::optional<std::string> text_;
};

// The page: every event becomes a report line, its payload kept as written.
// Top-left, top-right, bottom-left, bottom-right of the 1280x720 screen; the test holds the same
// table. Far apart in colour so that H.264's loss cannot turn one into another.
struct Quadrant {
  int x, y;
  uint8_t r, g, b;
};
constexpr Quadrant kQuadrants[] = {
    {0, 0, 255, 0, 0}, {640, 0, 0, 255, 0}, {0, 360, 0, 0, 255}, {640, 360, 255, 255, 255}};

void paint_quadrants(const std::string& display) {
  for (const auto& q : kQuadrants) zvr::test::fill_root_rect(display, q.x, q.y, 640, 360, q.r, q.g, q.b);
}

// The X pointer as the X server sees it, not as the input path believes it moved it.
std::optional<std::pair<int, int>> query_pointer(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  int same = XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  if (!same) return std::nullopt;
  return std::pair{rx, ry};
}

class ReportingSink : public zvr::PageEventSink {
 public:
  void emit_json(const std::string& event, std::string payload_json) override {
    report({{"event", event}, {"payload", ordered_json::parse(payload_json)}});
  }
};

// The file-transfer benchmark's baseline: `total` bytes in frame-sized binary messages on the
// control channel, no protocol, held to the same send-buffer limit with a tight poll. Answers the
// milliseconds.
boost::asio::awaitable<zvr::CommandOutcome> raw_send(std::shared_ptr<zvr::CoreEngine> engine, uint64_t total) {
  namespace asio = boost::asio;
  auto ch = engine->file_control_channel.get();
  if (!ch) co_return zvr::CommandOutcome::failure("no control channel");
  std::vector<uint8_t> msg(zvr::file_transfer::kMaxChunkPayload + 16, 0x55);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t sent = 0; sent < total; sent += msg.size()) {
    if (auto r = ch->send_binary(msg); !r) co_return zvr::CommandOutcome::failure(r.error().message());
    while (ch->buffered_amount() > zvr::file_transfer::kSendBufferLimit) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  while (ch->buffered_amount() > 0) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  co_return zvr::CommandOutcome::success(ms);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zvr;
  // --xvfb: a private X display of its own, so that the capture loop has a screen to stream;
// its screen shows four solid quadrants (kQuadrants) whose colours the browser checks.
  std::optional<test::XvfbServer> xvfb;
  std::optional<std::string> signaling_id;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--xvfb") {
      xvfb.emplace("1280x720x24");
      xvfb->make_current();
      paint_quadrants(xvfb->display());
    } else if (a == "--signaling" && i + 1 < argc) {
      signaling_id = argv[++i];
    }
  }
  setenv("ZVR_ICE_SERVERS_OVERRIDE", "[]", 0);  // no public STUN/TURN server, ever
  set_page_event_sink(std::make_shared<ReportingSink>());
  session::set_monitor_list_provider([] {
    return nlohmann::json::parse(
        R"({"current":0,"monitors":[{"height":720,"index":0,"is_primary":true,"name":"TEST-1","width":1280}],"type":"monitor_list"})");
  });
  auto clipboard = std::make_shared<MemoryClipboard>();
  os::set_clipboard(clipboard);

  // As the program does at start: GStreamer and the DTLS certificate are ready before any offer.
  if (auto r = prepare_webrtc_stack(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  Runtime rt(2, 4);
  auto engine = CoreEngine::create(rt.executor(), rt.blocking_executor());
  std::optional<util::QueueReceiver<std::string>> signaling_rx;

  auto reply = [](const nlohmann::json& id, const CommandOutcome& out) {
    ordered_json j{{"id", id}, {"ok", out.ok}};
    if (out.ok) j["value"] = ordered_json::parse(out.value.dump());
    else j["error"] = out.error;
    report(j);
  };

  if (signaling_id) {
    auto events = std::make_shared<util::BroadcastReceiver<EngineEvent>>(engine->subscribe_events());
    asio::co_spawn(
        rt.executor(),
        [engine, events]() -> asio::awaitable<void> {
          // The controller's candidates wait until this side has sent its answer, as the page does.
          std::map<std::string, std::vector<std::string>> held;
          std::set<std::string> answered;
          for (;;) {
            auto r = co_await events->recv();
            if (r.status == util::BroadcastResult<EngineEvent>::Status::Closed) co_return;
            if (!r.value) continue;
            if (auto* st = std::get_if<engine_event::SignalingStatus>(&*r.value)) {
              report({{"event", "signaling-status"}, {"payload", st->status}});
            } else if (auto* offer = std::get_if<engine_event::Offer>(&*r.value)) {
              std::string source = offer->source;
              answered.erase(source);
              auto out = co_await handle_remote_offer_as_host(engine, offer->sdp, std::nullopt, source);
              if (!out.ok) {
                report({{"event", "answer-failed"}, {"payload", out.error}});
                continue;
              }
              nlohmann::json answer{{"sdp", out.value}, {"target", source}, {"type", "answer"}};
              (void)co_await queue_signaling_text(*engine, answer.dump());
              answered.insert(source);
              for (auto& c : held[source]) {
                auto added = co_await add_ice_candidate_to_native(engine, c);
                if (!added.ok) report({{"event", "candidate-failed"}, {"payload", added.error}});
              }
              held.erase(source);
            } else if (auto* ice = std::get_if<engine_event::Ice>(&*r.value)) {
              if (!answered.count(ice->source)) {
                held[ice->source].push_back(ice->candidate);
                continue;
              }
              auto added = co_await add_ice_candidate_to_native(engine, ice->candidate);
              if (!added.ok) report({{"event", "candidate-failed"}, {"payload", added.error}});
            }
          }
        },
        asio::detached);
    std::promise<void> started;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          (void)co_await start_native_signaling(engine, *signaling_id, "");
          started.set_value();
        },
        asio::detached);
    started.get_future().wait();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (cmd.is_discarded()) {
      report({{"error", "bad command line"}});
      continue;
    }
    auto id = cmd.value("id", nlohmann::json());
    std::string name = cmd.value("cmd", "");
    if (name == "quit") break;
    auto run = [&](asio::awaitable<CommandOutcome> body) {
      asio::co_spawn(
          rt.executor(),
          [id, reply, body = std::move(body)]() mutable -> asio::awaitable<void> { reply(id, co_await std::move(body)); },
          asio::detached);
    };
    if (name == "offer") {
      std::optional<std::string> rid;
      if (cmd.contains("remoteId")) rid = cmd["remoteId"].get<std::string>();
      std::optional<nlohmann::json> raw;  // the page's raw value, read by the command layer's rules
      if (cmd.contains("turnServers")) raw = cmd["turnServers"];
      auto turn = session::read_turn_servers_value(raw);
      if (!turn) {
        reply(id, CommandOutcome::failure(turn.error().message()));
        continue;
      }
      run(handle_remote_offer_as_host(engine, cmd.value("sdp", ""), std::move(turn).value(), rid));
    } else if (name == "candidate") {
      run(add_ice_candidate_to_native(engine, cmd.value("candidate", "")));
    } else if (name == "disconnect") {
      run(disconnect_active_webrtc_session(engine));
    } else if (name == "status") {
      run(get_connection_status(engine));
    } else if (name == "send_file") {
      run(file_transfer::send_file_to_client(engine, cmd.value("path", "")));
    } else if (name == "cancel") {
      run(file_transfer::cancel_active_file_transfer(engine));
    } else if (name == "raw") {
      run(raw_send(engine, cmd.value("bytes", uint64_t{0})));
    } else if (name == "local_offer") {
      run(generate_local_sdp_offer(engine, std::nullopt));
    } else if (name == "set_clipboard") {
      clipboard->set(cmd.value("text", ""));
      reply(id, CommandOutcome::success());
    } else if (name == "resources") {
      auto r = test::process_resources();
      report({{"id", id}, {"ok", true}, {"value", {{"fds", r.fds}, {"threads", r.threads}, {"rssKb", r.rss_kb}}}});
    } else if (name == "pointer") {
      auto at = xvfb ? query_pointer(xvfb->display()) : std::nullopt;
      if (!at) reply(id, CommandOutcome::failure(xvfb ? "XQueryPointer failed" : "no X display (run with --xvfb)"));
      else report({{"id", id}, {"ok", true}, {"value", {{"x", at->first}, {"y", at->second}}}});
    } else if (name == "signaling") {
      auto [tx, rx] = util::make_queue<std::string>(100);
      {
        std::lock_guard g(engine->signaling_sender.mutex);
        engine->signaling_sender.value.emplace(std::move(tx));
      }
      asio::co_spawn(
          rt.executor(),
          [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto m = co_await rx.recv()) report({{"event", "signaling-out"}, {"payload", *m}});
          },
          asio::detached);
      reply(id, CommandOutcome::success());
    } else {
      report({{"id", id}, {"ok", false}, {"error", "unknown command"}});
    }
  }
  // Quit as the program does: the session ends, signaling stops, the session's tasks are waited for.
  bool ended = shutdown_host(engine, std::chrono::seconds(5));
  {
    std::lock_guard g(engine->signaling_sender.mutex);
    engine->signaling_sender.value.reset();
  }
  bool stopped = rt.stop(std::chrono::seconds(5));
  if (!ended || !stopped) {
    std::fprintf(stderr, "harness: quit did not finish in time (session %d, runtime %d)\n", ended, stopped);
    std::fflush(stderr);
    std::_Exit(3);
  }
  return 0;
}
