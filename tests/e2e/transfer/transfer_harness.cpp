// The host side of the file-transfer browser tests: answers the browser's offer and runs the
// file commands. One JSON command per line on stdin, "@@" + JSON answers on stdout:
//   {"id":1,"cmd":"offer","sdp":"..."}            -> answer SDP
//   {"id":2,"cmd":"candidate","candidate":"..."}
//   {"id":3,"cmd":"send_file","path":"..."}       -> send_file_to_client's outcome
//   {"id":4,"cmd":"cancel"}                       -> cancel_active_file_transfer
//   {"cmd":"quit"}
// Page events (file-transfer-received, send progress, candidates) are reported as {"event":...}.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "engine.h"
#include "file_transfer/sender.h"
#include "page_events.h"
#include "runtime.h"
#include "session/host_session.h"
#include "session/session_commands.h"
#include "session/webrtc_session.h"

namespace {

using nlohmann::ordered_json;
std::mutex g_out;

void report(const ordered_json& j) {
  std::lock_guard g(g_out);
  std::string line = "@@" + j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class ReportingSink : public zvr::PageEventSink {
 public:
  void emit_json(const std::string& event, std::string payload_json) override {
    report({{"event", event}, {"payload", ordered_json::parse(payload_json)}});
  }
};

}  // namespace

int main() {
  using namespace zvr;
  setenv("ZVR_ICE_SERVERS_OVERRIDE", "[]", 0);  // no public STUN/TURN server, ever
  set_page_event_sink(std::make_shared<ReportingSink>());
  if (auto r = prepare_webrtc_stack(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  Runtime rt(2, 4);
  auto engine = CoreEngine::create(rt.executor(), rt.blocking_executor());
  auto reply = [](const nlohmann::json& id, const CommandOutcome& out) {
    ordered_json j{{"id", id}, {"ok", out.ok}};
    if (out.ok) j["value"] = ordered_json::parse(out.value.dump());
    else j["error"] = out.error;
    report(j);
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (cmd.is_discarded()) continue;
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
      run(handle_remote_offer_as_host(engine, cmd.value("sdp", ""), std::nullopt, std::nullopt));
    } else if (name == "candidate") {
      run(add_ice_candidate_to_native(engine, cmd.value("candidate", "")));
    } else if (name == "send_file") {
      run(file_transfer::send_file_to_client(engine, cmd.value("path", "")));
    } else if (name == "cancel") {
      run(file_transfer::cancel_active_file_transfer(engine));
    } else {
      report({{"id", id}, {"ok", false}, {"error", "unknown command"}});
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
  rt.stop();
  return 0;
}
