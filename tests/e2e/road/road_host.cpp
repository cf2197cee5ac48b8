// The host side of the road tests until the desktop program takes its place: a native host on a
// private Xvfb screen (four painted quadrants and a focused text window) that logs in to the relay
// under a device ID and plays the page's host flow for each offer: the password is checked
// (a wrong or empty one is answered "Connection rejected: Invalid Password"), the answer goes back
// with the offer's session ID, and the controller's candidates follow once it has been sent.
//   road_host --id 111111111 --password PW   (ZVR_SIGNALING_URL names the relay's /ws)
// Commands on stdin, one JSON object a line; answers as "@@" + JSON lines on stdout:
//   {"id":1,"cmd":"pointer"} → {"x","y"};  {"id":2,"cmd":"text"} → typed text;
//   {"id":3,"cmd":"clipboard"} → the host's clipboard text;  {"id":4,"cmd":"set_clipboard","text":"..."};
//   {"id":5,"cmd":"send_file","path":"..."} → the outcome of sending that file to the controller;
//   {"cmd":"quit"}
// Page events of the session (native-webrtc-state...) are reported as {"event":...}.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine.h"
#include "file_transfer/sender.h"
#include "os/clipboard.h"
#include "page_events.h"
#include "runtime.h"
#include "session/host_session.h"
#include "session/session_commands.h"
#include "session/webrtc_session.h"
#include "signaling/signaling_client.h"
#include "support/media_x11.h"
#include "support/sys_x11_text_client.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#undef Status

namespace {

using nlohmann::ordered_json;
std::mutex g_out;

void report(const ordered_json& j) {
  std::lock_guard g(g_out);
  std::string line = "@@" + j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The desktop program's clipboard is its GUI toolkit's; here it is kept in memory.
class MemoryClipboard : public zvr::os::Clipboard {
 public:
  zvr::Result<std::optional<std::string>> read_text() override {
    std::lock_guard g(m_);
    return text_;
  }
  zvr::Result<void> write_text(const std::string& text) override {
    std::lock_guard g(m_);
    text_ = text;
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

class ReportingSink : public zvr::PageEventSink {
 public:
  void emit_json(const std::string& event, std::string payload_json) override {
    report({{"event", event}, {"payload", ordered_json::parse(payload_json)}});
  }
};

// Far apart in colour so that H.264's loss cannot turn one into another; the test holds the same table.
struct Quadrant {
  int x, y;
  uint8_t r, g, b;
};
constexpr Quadrant kQuadrants[] = {
    {0, 0, 255, 0, 0}, {640, 0, 0, 255, 0}, {0, 360, 0, 0, 255}, {640, 360, 255, 255, 255}};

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

}  // namespace

int main(int argc, char** argv) {
  using namespace zvr;
  std::string id, password;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--id") id = argv[++i];
    else if (a == "--password") password = argv[++i];
  }
  if (id.empty() || password.empty()) {
    std::fprintf(stderr, "usage: road_host --id ID --password PW\n");
    return 2;
  }
  test::XvfbServer xvfb("1280x720x24");
  xvfb.make_current();
  for (const auto& q : kQuadrants) test::fill_root_rect(xvfb.display(), q.x, q.y, 640, 360, q.r, q.g, q.b);
  test::X11TextClient typed(xvfb.display());

  setenv("ZVR_ICE_SERVERS_OVERRIDE", "[]", 0);  // loopback only: no STUN/TURN server
  auto clipboard = std::make_shared<MemoryClipboard>();
  os::set_clipboard(clipboard);
  set_page_event_sink(std::make_shared<ReportingSink>());
  if (auto r = prepare_webrtc_stack(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  Runtime rt(2, 4);
  auto engine = CoreEngine::create(rt.executor(), rt.blocking_executor());

  auto events = std::make_shared<util::BroadcastReceiver<EngineEvent>>(engine->subscribe_events());
  asio::co_spawn(
      rt.executor(),
      [engine, events, password]() -> asio::awaitable<void> {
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
            held.erase(source);
            if (offer->pin.empty() || offer->pin != password) {
              nlohmann::json err{{"message", "Connection rejected: Invalid Password"}, {"target", source}, {"type", "error"}};
              (void)co_await queue_signaling_text(*engine, err.dump());
              report({{"event", "offer-rejected"}, {"payload", source}});
              continue;
            }
            auto out = co_await handle_remote_offer_as_host(engine, offer->sdp, std::nullopt, source);
            if (!out.ok) {
              report({{"event", "answer-failed"}, {"payload", out.error}});
              continue;
            }
            nlohmann::json answer{{"sdp", out.value}, {"target", source}, {"type", "answer"}};
            if (offer->session_id) answer["sessionId"] = *offer->session_id;
            (void)co_await queue_signaling_text(*engine, answer.dump());
            answered.insert(source);
            report({{"event", "answered"}, {"payload", source}});
            for (auto& c : held[source]) (void)co_await add_ice_candidate_to_native(engine, c);
            held.erase(source);
          } else if (auto* ice = std::get_if<engine_event::Ice>(&*r.value)) {
            if (ice->candidate.empty() || ice->candidate == "null") continue;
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
  {
    std::promise<void> started;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          (void)co_await start_native_signaling(engine, id, "");
          started.set_value();
        },
        asio::detached);
    started.get_future().wait();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (cmd.is_discarded()) continue;
    auto cid = cmd.value("id", nlohmann::json());
    std::string name = cmd.value("cmd", "");
    if (name == "quit") break;
    if (name == "pointer") {
      auto at = query_pointer(xvfb.display());
      if (at) report({{"id", cid}, {"ok", true}, {"value", {{"x", at->first}, {"y", at->second}}}});
      else report({{"id", cid}, {"ok", false}, {"error", "XQueryPointer failed"}});
    } else if (name == "clipboard") {
      auto text = clipboard->read_text();
      report({{"id", cid}, {"ok", true}, {"value", text && *text ? **text : std::string()}});
    } else if (name == "set_clipboard") {
      clipboard->set(cmd.value("text", ""));
      report({{"id", cid}, {"ok", true}});
    } else if (name == "send_file") {
      asio::co_spawn(
          rt.executor(),
          [engine, cid, path = cmd.value("path", "")]() -> asio::awaitable<void> {
            auto out = co_await file_transfer::send_file_to_client(engine, path);
            if (out.ok) report({{"id", cid}, {"ok", true}});
            else report({{"id", cid}, {"ok", false}, {"error", out.error}});
          },
          asio::detached);
    } else if (name == "text") {
      typed.focus();
      report({{"id", cid}, {"ok", true}, {"value", typed.text()}});
    } else {
      report({{"id", cid}, {"ok", false}, {"error", "unknown command"}});
    }
  }
  std::promise<void> done;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        (void)co_await disconnect_active_webrtc_session(engine);
        done.set_value();
      },
      asio::detached);
  done.get_future().wait();
  shutdown_signaling(*engine);
  {
    std::lock_guard g(engine->signaling_sender.mutex);
    engine->signaling_sender.value.reset();
  }
  rt.stop();
  return 0;
}
