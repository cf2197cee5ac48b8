// Offer to answer on the host: handle_remote_offer_as_host with a browser's offer, 20 runs after
// one warm-up session (the first one pays for GStreamer's start and the DTLS certificate).
//   build/bench/session_answer_bench [offer.sdp] [runs]
// Target: answer in under 100 ms after the first session.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "engine.h"
#include "runtime.h"
#include "session/host_session.h"
#include "session/session_commands.h"
#include "session/webrtc_session.h"

namespace {

// Spawns the awaitable on the runtime's executor and blocks the calling thread on a future until
// the coroutine hands back its value; capturing by reference holds because fut.get() does not
// return before set_value runs.
template <class T>
T run(zvr::Runtime& rt, boost::asio::awaitable<T> aw) {
  std::promise<T> done;
  auto fut = done.get_future();
  boost::asio::co_spawn(
      rt.executor(), [&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(aw)); },
      boost::asio::detached);
  return fut.get();
}

// Rounded-index percentile over a sorted copy, so the caller's order is untouched; with 20
// samples, p = 0.95 gives 0.95 * 19 + 0.5 = 18.55, which is index 18, and p = 0.5 gives index 10.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "core/tests/data/webrtc_browser_offer.sdp";
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string offer = ss.str();
  // An empty string covers both a file that cannot be opened and an empty file.
  if (offer.empty()) {
    std::fprintf(stderr, "cannot read the offer %s\n", path.c_str());
    return 2;
  }
  // The last argument 0 keeps any value already set in the environment.
  setenv("ZVR_ICE_SERVERS_OVERRIDE", "[]", 0);  // loopback only
  zvr::session::set_monitor_list_provider([] { return nlohmann::json(); });
  zvr::Runtime rt(2, 4);
  auto engine = zvr::CoreEngine::create(rt.executor(), rt.blocking_executor());

  // Times one full offer-to-answer round trip, including the blocking wait in run; any failure
  // ends the process, so every sample is a successful answer.
  auto once = [&]() -> double {
    auto t0 = std::chrono::steady_clock::now();
    auto out = run(rt, zvr::handle_remote_offer_as_host(engine, offer, std::optional<std::vector<zvr::TurnServerConfig>>{},
                                                                std::string("")));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!out.ok) {
      std::fprintf(stderr, "answer failed: %s\n", out.error.c_str());
      std::exit(1);
    }
    return ms;
  };
  // The warm-up session is timed on its own and kept out of the percentiles.
  double first = once();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) samples.push_back(once());
  (void)run(rt, zvr::disconnect_active_webrtc_session(engine));
  std::printf("offer to answer (host): first %.1f ms; next %d: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", first, runs,
              percentile(samples, 0.5), percentile(samples, 0.95), *std::max_element(samples.begin(), samples.end()));
  rt.stop();
  return 0;
}
