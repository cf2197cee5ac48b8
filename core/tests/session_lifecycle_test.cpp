// Whole host sessions against a controller of our own (a second webrtcbin on loopback): what an
// ended session leaves behind, what the controller sees when the host ends it, a session that
// never connects, and quitting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "engine.h"
#include "os/clipboard.h"
#include "page_events.h"
#include "runtime.h"
#include "support/run_awaitable.h"
#include "session/host_session.h"
#include "session/host_shutdown.h"
#include "session/session_commands.h"
#include "support/media_temp_home.h"
#include "support/process_resources.h"
#include "support/session_fake_clipboard.h"
#include "support/xvfb.h"
#include "support/webrtc_threads_end.h"
#include "webrtc/peer_connection.h"

namespace zvr {
namespace {

// GStreamer's pool threads end before the exit-time leak scan.
[[maybe_unused]] const auto* const kThreadsEnd = ::testing::AddGlobalTestEnvironment(new test::EndWebrtcThreads);

using namespace std::chrono_literals;

using test::run;

// Waits for a condition that other threads make true; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  std::mutex m;
  std::condition_variable cv;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock l(m);
    cv.wait_for(l, 20ms);  // nothing notifies: /proc and the stack's threads have no event to wait on
  }
  return true;
}

// Forwards the host's candidates (page events, as no signaling runs here) to the current controller.
// Also records the connection states the page is told, and every candidate of both sides by session
// (their ports tell whose a socket left open is).
struct CandidateSink : PageEventSink {
  std::mutex m;
  std::function<void(IceCandidateInit)> to_controller;
  std::vector<std::string> states;
  int session = 0;
  std::string candidates;
  void note_candidate(const char* side, const std::string& candidate) {
    std::lock_guard g(m);
    candidates += "session " + std::to_string(session) + " " + side + ": " + candidate + "\n";
  }
  void emit_json(const std::string& event, std::string payload) override {
    if (event == "native-webrtc-state") {
      std::lock_guard g(m);
      states.push_back(nlohmann::json::parse(payload).get<std::string>());
      return;
    }
    if (event != "native-ice-candidate") return;
    auto j = nlohmann::json::parse(payload);
    IceCandidateInit c;
    c.candidate = j["candidate"].get<std::string>();
    note_candidate("host", c.candidate);
    if (j["sdpMid"].is_string()) c.sdp_mid = j["sdpMid"].get<std::string>();
    if (j["sdpMLineIndex"].is_number()) c.sdp_mline_index = j["sdpMLineIndex"].get<uint16_t>();
    std::function<void(IceCandidateInit)> f;
    {
      std::lock_guard g(m);
      f = to_controller;
    }
    if (f) f(std::move(c));
  }
};

// One controller: offers a "system-control" and a "clipboard" channel, connects, and records what
// its channels see.
struct Controller {
  Runtime& rt;
  std::shared_ptr<CoreEngine> engine;
  CandidateSink& sink;
  std::shared_ptr<RTCPeerConnection> pc;
  std::vector<std::shared_ptr<RTCDataChannel>> channels;
  std::mutex m;
  std::condition_variable cv;
  int open = 0, closed = 0;
  int messages[2] = {0, 0};
  bool connected = false;
  int session = 0;  // this controller's number in the sink

  Controller(Runtime& r, std::shared_ptr<CoreEngine> e, CandidateSink& s) : rt(r), engine(std::move(e)), sink(s) {
    // Loopback only, from ZVR_ICE_LOCAL_ADDRESSES as for the host (named here as well, the address
    // would be gathered twice: two sockets of each kind).
    auto created = RTCPeerConnection::create(rt.executor(), rt.blocking_executor(), PeerConnectionConfig{});
    EXPECT_TRUE(created.ok());
    pc = *created;
    int index = 0;
    for (const char* label : {"system-control", "clipboard"}) {
      auto ch = pc->create_data_channel(label);
      EXPECT_TRUE(ch.ok());
      (*ch)->on_open([this] { bump(open); });
      (*ch)->on_close([this] { bump(closed); });
      (*ch)->on_message([this, index](RTCDataChannel::Message) { bump(messages[index]); });
      channels.push_back(*ch);
      ++index;
    }
    pc->on_connection_state_change([this](PeerConnectionState s) {
      if (s == PeerConnectionState::Connected) {
        std::lock_guard g(m);
        connected = true;
        cv.notify_all();
      }
    });
    std::lock_guard g(sink.m);
    session = ++sink.session;
    sink.to_controller = [pc = pc, &rt = rt](IceCandidateInit c) {
      asio::co_spawn(rt.executor(), [pc, c]() -> asio::awaitable<void> { (void)co_await pc->add_ice_candidate(c); },
                     asio::detached);
    };
  }

  void bump(int& counter) {
    std::lock_guard g(m);
    ++counter;
    cv.notify_all();
  }
  template <class Pred>
  bool wait(Pred p, std::chrono::milliseconds limit = 15s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, p);
  }

  // Offer, the host's answer, candidates both ways; returns once both channels are open.
  void connect() {
    std::vector<IceCandidateInit> mine;
    std::mutex mine_m;
    bool answered = false;
    pc->on_ice_candidate([&, this](std::optional<IceCandidateInit> c) {
      if (!c) return;
      sink.note_candidate("controller", c->candidate);
      std::lock_guard g(mine_m);
      if (!answered) {
        mine.push_back(*c);
        return;
      }
      send_to_host(*c);
    });
    auto offer = run(rt, pc->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    ASSERT_TRUE(run(rt, pc->set_local_description(*offer)).ok());
    auto answer = run(rt, handle_remote_offer_as_host(engine, offer->sdp, std::nullopt, std::nullopt));
    ASSERT_TRUE(answer.ok) << answer.error;
    SessionDescription desc{SessionDescription::Type::Answer, answer.value.get<std::string>()};
    ASSERT_TRUE(run(rt, pc->set_remote_description(desc)).ok());
    {
      std::lock_guard g(mine_m);
      answered = true;
      for (auto& c : mine) send_to_host(c);
    }
    ASSERT_TRUE(wait([&] { return connected && open == 2; })) << "controller never connected";
    pc->on_ice_candidate(nullptr);
    // The host has taken both channels into its session: it answers a ping on one and pushes its
    // clipboard text on the other.
    ASSERT_TRUE(channels[0]->send_text(R"({"type":"input_ping","sentAt":1})").ok());
    ASSERT_TRUE(wait([&] { return messages[0] >= 1 && messages[1] >= 1; })) << "the host never used the channels";
  }

  // Offer and the host's answer, but no candidate either way: no pair can ever form.
  void answer_without_candidates() {
    {
      std::lock_guard g(m);
      connected = false;
    }
    auto offer = run(rt, pc->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    ASSERT_TRUE(run(rt, pc->set_local_description(*offer)).ok());
    auto answer = run(rt, handle_remote_offer_as_host(engine, offer->sdp, std::nullopt, std::nullopt));
    ASSERT_TRUE(answer.ok) << answer.error;
    SessionDescription desc{SessionDescription::Type::Answer, answer.value.get<std::string>()};
    ASSERT_TRUE(run(rt, pc->set_remote_description(desc)).ok());
  }

  void send_to_host(const IceCandidateInit& c) {
    nlohmann::json j{{"candidate", c.candidate}, {"sdpMLineIndex", *c.sdp_mline_index}};
    asio::co_spawn(
        rt.executor(),
        [e = engine, text = j.dump()]() -> asio::awaitable<void> { (void)co_await add_ice_candidate_to_native(e, text); },
        asio::detached);
  }

  // The connection goes with its controller: nothing may keep it, or its ICE agent keeps its
  // sockets, among them the TCP connections the host's checks opened to it (half closed once the
  // host has gone, and there or not as the checks' timing went).
  ~Controller() {
    {
      std::lock_guard g(sink.m);
      if (sink.session == session) sink.to_controller = nullptr;
    }
    pc->on_ice_candidate(nullptr);
    pc->on_connection_state_change(nullptr);
    (void)run(rt, pc->close());
  }
};

class SessionLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A screen to capture, so that a connected session runs its whole media path.
    xvfb_ = new test::XvfbServer("640x480x24");
    xvfb_->make_current();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    setenv("ZVR_ICE_SERVERS_OVERRIDE", "[]", 1);  // no public server, ever
    setenv("ZVR_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/zvr-no-sound-server", 1);  // no sound: the session goes on without
    session::set_monitor_list_provider([] { return nlohmann::json(); });
    set_page_event_sink(sink_);
    auto clipboard = std::make_shared<testing::FakeClipboard>();
    clipboard->set_text("host text");
    os::set_clipboard(clipboard);
  }
  void TearDown() override {
    os::set_clipboard(nullptr);
    set_page_event_sink(nullptr);
    rt_.stop();
  }

  // The host ends the session: its connection closes and leaves the active slot.
  void host_disconnects(Controller& c) {
    auto out = run(rt_, disconnect_active_webrtc_session(engine_));
    ASSERT_TRUE(out.ok) << out.error;
    // The controller's channels see the close from the host, not from their own ICE timing out.
    ASSERT_TRUE(c.wait([&] { return c.closed == 2; }, 5s)) << "the controller's channels stayed open";
  }

  static test::XvfbServer* xvfb_;
  test::TempHome home_;
  std::shared_ptr<CandidateSink> sink_ = std::make_shared<CandidateSink>();
  Runtime rt_{2, 4};
  std::shared_ptr<CoreEngine> engine_ = CoreEngine::create(rt_.executor(), rt_.blocking_executor());
};
test::XvfbServer* SessionLifecycle::xvfb_ = nullptr;

TEST_F(SessionLifecycle, EndedSessionsLeaveNoDescriptorsOrThreadsBehind) {
  auto one_session = [&] {
    Controller c(rt_, engine_, *sink_);
    c.connect();
    host_disconnects(c);
    // The session's loops and closes have all ended.
    ASSERT_TRUE(engine_->session_tasks.wait_idle(10s));
  };
  one_session();
  if (HasFatalFailure()) return;
  // Settled after the first session (it also starts what the process keeps: GStreamer's own
  // threads, the DTLS certificate, the X connection of the capture).
  test::ProcessResources after_one;
  std::string open_after_one;
  // Settled: the same for half a second (a busy machine runs the first session's ends late).
  ASSERT_TRUE(eventually([&] {
    auto a = test::process_resources();
    std::this_thread::sleep_for(500ms);
    auto b = test::process_resources();
    after_one = b;
    open_after_one = test::open_descriptors();
    return a.fds == b.fds && a.threads == b.threads;
  }, 60s));
  for (int i = 0; i < 9; ++i) {
    one_session();
    if (HasFatalFailure()) return;
  }
  test::ProcessResources after_ten;
  bool same = eventually([&] {
    after_ten = test::process_resources();
    return after_ten.fds <= after_one.fds && after_ten.threads <= after_one.threads;
  }, 60s);
  EXPECT_TRUE(same) << "after 1 session: " << after_one.fds << " fds, " << after_one.threads
                    << " threads; after 10: " << after_ten.fds << " fds, " << after_ten.threads << " threads\n"
                    << "open after 1:\n" << open_after_one << "open after 10:\n" << test::open_descriptors()
                    << "candidates:\n" << [&] {
                         std::lock_guard g(sink_->m);
                         return sink_->candidates;
                       }();
  std::printf("# after 1 session: %zu fds, %zu threads, %zu kB; after 10: %zu fds, %zu threads, %zu kB\n",
              after_one.fds, after_one.threads, after_one.rss_kb, after_ten.fds, after_ten.threads, after_ten.rss_kb);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator holds what is freed in quarantine
  // Memory too: what a session freed goes back. Kept by the allocator, each 640x480 session here
  // adds about 3 MB; given back, the nine together add about that much.
  constexpr size_t kGrowthLimitKb = 12 * 1024;
  EXPECT_LE(after_ten.rss_kb, after_one.rss_kb + kGrowthLimitKb)
      << "resident memory grew from " << after_one.rss_kb << " kB after 1 session to " << after_ten.rss_kb
      << " kB after 10";
#endif
}

// No candidate pair can form (a loopback-only machine without loopback candidates): the host
// gives the session up about 30 s after its answer, as a browser does, and ends it like a failed
// one: the page is told, its capture and sound stop, the media flag drops.
TEST_F(SessionLifecycle, ASessionThatNeverConnectsEndsAfterItsBound) {
  Controller c(rt_, engine_, *sink_);
  {
    std::lock_guard g(sink_->m);
    sink_->to_controller = nullptr;  // the host's candidates go nowhere
  }
  const auto answered = std::chrono::steady_clock::now();
  c.answer_without_candidates();
  if (HasFatalFailure()) return;
  auto told = [&](const char* state) {
    std::lock_guard g(sink_->m);
    return std::find(sink_->states.begin(), sink_->states.end(), state) != sink_->states.end();
  };
  ASSERT_TRUE(eventually([&] { return told("failed"); }, 90s)) << "the host never gave the session up";
  const auto took = std::chrono::steady_clock::now() - answered;
  std::printf("# a session that never connected: failed %lld ms after the answer\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 29s);
  EXPECT_FALSE(told("connected"));
  // Its capture loop and sound have ended with its other tasks, and the connection is closed.
  EXPECT_TRUE(engine_->session_tasks.wait_idle(20s)) << engine_->session_tasks.live() << " session tasks still run";
  EXPECT_TRUE(eventually([&] { return told("closed"); }));
  EXPECT_FALSE(engine_->webrtc_active->load());
}

TEST_F(SessionLifecycle, QuitWithALiveSessionEndsItAndStopsTheRuntime) {
  Controller c(rt_, engine_, *sink_);
  c.connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(engine_->active_peer_connection.get());
  EXPECT_TRUE(shutdown_host(engine_, 10s));
  EXPECT_FALSE(engine_->active_peer_connection.get());
  EXPECT_EQ(engine_->session_tasks.live(), 0u);
  EXPECT_TRUE(c.wait([&] { return c.closed == 2; }, 5s)) << "the controller was not told";
}

}  // namespace
}  // namespace zvr
