// zvr_host_headless [DEVICE_ID]
// Starts the core engine and its signaling client under a device ID (nine digits; a random one
// when none is given) and prints every engine event until SIGINT or SIGTERM. The endpoint is the
// built-in one unless ZVR_SIGNALING_URL is set.
#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <cstdio>
#include <future>
#include <random>
#include <string>

#include "engine.h"
#include "runtime.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_device_key.h"

namespace {

namespace asio = boost::asio;
namespace ev = zvr::engine_event;

std::string random_device_id() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 9);
  std::string id;
  for (int i = 0; i < 9; ++i) id += static_cast<char>('0' + digit(rd));
  return id;
}

bool valid_device_id(const std::string& id) {
  if (id.size() != 9) return false;
  for (unsigned char c : id)
    if (!std::isdigit(c)) return false;
  return true;
}

std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// One line per event. Passwords and PINs are never printed.
std::string describe(const zvr::EngineEvent& e) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ev::SignalingLog>) return m.line;
        else if constexpr (std::is_same_v<T, ev::SignalingStatus>) return "status: " + m.status;
        else if constexpr (std::is_same_v<T, ev::Offer>)
          return "offer from " + m.source + " (sdp " + std::to_string(m.sdp.size()) + " bytes, session " +
                 opt(m.session_id) + ")";
        else if constexpr (std::is_same_v<T, ev::Answer>)
          return "answer from " + m.source + " (session " + opt(m.session_id) + ")";
        else if constexpr (std::is_same_v<T, ev::Ice>) return "ice from " + m.source + ": " + m.candidate;
        else if constexpr (std::is_same_v<T, ev::ServerError>) return "server error: " + m.message;
        else if constexpr (std::is_same_v<T, ev::CustomRequestLogs>) return "log request from " + m.source;
        else if constexpr (std::is_same_v<T, ev::LoginRequired>)
          return "login required from " + m.source + " (" + m.reason + ")";
        else if constexpr (std::is_same_v<T, ev::LoginInput>) return "login input from " + m.source;
        else return "login result from " + m.source + ": " + (m.success ? "success" : "failure") + " " + m.message;
      },
      e);
}

asio::awaitable<void> print_events(zvr::util::BroadcastReceiver<zvr::EngineEvent> rx) {
  using S = zvr::util::BroadcastResult<zvr::EngineEvent>::Status;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.status == S::Closed) co_return;
    if (r.status == S::Lagged) {
      std::printf("[event] (missed %llu events)\n", static_cast<unsigned long long>(r.lagged));
    } else if (r.status == S::Value) {
      std::printf("[event] %s\n", describe(*r.value).c_str());
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string id = argc > 1 ? argv[1] : random_device_id();
  if (argc > 2 || !valid_device_id(id)) {
    std::fprintf(stderr, "usage: zvr_host_headless [DEVICE_ID of nine digits]\n");
    return 2;
  }
  // Signals are taken by sigwait below, not by whichever runtime thread happens to get them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::printf("Device ID: %s (%s-%s-%s)\n", id.c_str(), id.substr(0, 3).c_str(), id.substr(3, 3).c_str(),
              id.substr(6, 3).c_str());
  std::fflush(stdout);

  zvr::Runtime rt;
  auto engine = zvr::CoreEngine::create(rt.executor(), rt.blocking_executor());
  {
    // Logins carry this device's key, so that no other device can take over its ID at the relay:
    // the secret store's, or, where there is none (no session bus), the key file in the state folder.
    auto o = engine->signaling_options.get();
    o.device_key = [] { return zvr::load_or_create_device_key(); };
    engine->signaling_options.set(o);
  }
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel_printer;
  std::promise<void> printer_done;
  asio::co_spawn(strand, print_events(engine->subscribe_events()),
                 asio::bind_cancellation_slot(cancel_printer.slot(),
                                              [&](std::exception_ptr) { printer_done.set_value(); }));
  asio::co_spawn(rt.executor(), zvr::start_native_signaling(engine, id, ""), asio::use_future).get();

  int sig = 0;
  sigwait(&stop_signals, &sig);

  // Let every task end before the runtime goes: stop the client, close its queue, stop printing.
  zvr::shutdown_signaling(*engine);
  auto printed = printer_done.get_future();
  asio::post(strand, [&] { cancel_printer.emit(asio::cancellation_type::terminal); });
  printed.wait_for(std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rt.stop();
  return 0;
}
