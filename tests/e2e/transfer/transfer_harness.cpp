// The host side of the file-transfer browser tests: answers the browser's offer and runs the
// file commands. One JSON command per line on stdin, "@@" + JSON answers on stdout:
//   {"id":1,"cmd":"offer","sdp":"..."}            -> answer SDP
//   {"id":2,"cmd":"candidate","candidate":"..."}
//   {"id":3,"cmd":"send_file","path":"..."}       -> send_file_to_client's outcome
//   {"id":4,"cmd":"cancel"}                       -> cancel_active_file_transfer
//   {"id":5,"cmd":"raw","bytes":N}                -> N bytes unframed on the control channel (benchmark)
//   {"cmd":"quit"}
// Page events (file-transfer-received, send progress, candidates) are reported as {"event":...}.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "engine.h"
#include "file_transfer/protocol.h"
#include "file_transfer/sender.h"
#include "page_events.h"
#include "runtime.h"
#include "session/host_session.h"
#include "session/session_commands.h"
#include "session/webrtc_session.h"

namespace {

namespace asio = boost::asio;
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

// The benchmark's baseline: `total` bytes in frame-sized binary messages on the control channel,
// no protocol, held to the same send-buffer limit with a tight poll. Answers the milliseconds.
asio::awaitable<zvr::CommandOutcome> raw_send(std::shared_ptr<zvr::CoreEngine> engine, uint64_t total) {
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
    } else if (name == "raw") {
      run(raw_send(engine, cmd.value("bytes", uint64_t{0})));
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
