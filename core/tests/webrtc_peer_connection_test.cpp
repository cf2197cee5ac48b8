// Two webrtcbin connections of our own talking over loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "os/sctp_timer.h"
#include "runtime.h"
#include "support/browser_offer.h"
#include "support/run_awaitable.h"
#include "support/webrtc_threads_end.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp_info.h"

namespace zvr {
namespace {

// GStreamer's pool threads end before the exit-time leak scan.
[[maybe_unused]] const auto* const kThreadsEnd = ::testing::AddGlobalTestEnvironment(new test::EndWebrtcThreads);

using namespace std::chrono_literals;

using test::run;

// Collects values from handlers and lets the test wait for a condition.
template <class T>
struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<T> items;
  void push(T v) {
    std::lock_guard g(m);
    items.push_back(std::move(v));
    cv.notify_all();
  }
  template <class Pred>
  bool wait(Pred p, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] { return p(items); });
  }
  std::vector<T> snapshot() {
    std::lock_guard g(m);
    return items;
  }
};

PeerConnectionConfig loopback() {
  PeerConnectionConfig c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

std::shared_ptr<RTCPeerConnection> make_pc(Runtime& rt, std::chrono::milliseconds connect_limit = 30s) {
  auto config = loopback();
  config.connect_limit = connect_limit;
  auto pc = RTCPeerConnection::create(rt.executor(), rt.blocking_executor(), std::move(config));
  EXPECT_TRUE(pc.ok()) << (pc.ok() ? "" : pc.error().message());
  return pc.value();
}

// Offer from `a` (with a data channel), answer from `b`, candidates both ways.
struct Pair {
  Runtime rt{2, 2};
  std::shared_ptr<RTCPeerConnection> a = make_pc(rt), b = make_pc(rt);
  Collector<PeerConnectionState> a_states, b_states;
  Collector<IceConnectionState> b_ice;
  Collector<IceCandidateInit> a_cands, b_cands;
  Collector<std::shared_ptr<RTCDataChannel>> b_channels;

  void wire() {
    a->on_connection_state_change([this](PeerConnectionState s) { a_states.push(s); });
    b->on_connection_state_change([this](PeerConnectionState s) { b_states.push(s); });
    b->on_ice_connection_state_change([this](IceConnectionState s) { b_ice.push(s); });
    // Candidates wait until both descriptions are set, as a signaling page queues them.
    a->on_ice_candidate([this](std::optional<IceCandidateInit> c) {
      if (c) forward(a_cands, b, *c);
    });
    b->on_ice_candidate([this](std::optional<IceCandidateInit> c) {
      if (c) forward(b_cands, a, *c);
    });
  }

  std::mutex fwd_mutex;
  bool ready = false;
  std::vector<std::pair<std::shared_ptr<RTCPeerConnection>, IceCandidateInit>> held;
  void forward(Collector<IceCandidateInit>& seen, std::shared_ptr<RTCPeerConnection> to, IceCandidateInit c) {
    seen.push(c);
    std::lock_guard g(fwd_mutex);
    if (!ready) {
      held.emplace_back(to, c);
      return;
    }
    add(to, c);
  }
  void add(std::shared_ptr<RTCPeerConnection> to, IceCandidateInit c) {
    asio::co_spawn(rt.executor(), [to, c]() -> asio::awaitable<void> {
      auto r = co_await to->add_ice_candidate(c);
      EXPECT_TRUE(r.ok()) << r.error().message();
    }, asio::detached);
  }
  void release() {
    std::lock_guard g(fwd_mutex);
    ready = true;
    for (auto& [to, c] : held) add(to, c);
    held.clear();
  }

  // `candidates`: false keeps every candidate from the other side, so that no pair can form.
  void negotiate(bool candidates = true) {
    auto offer = run(rt, a->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    ASSERT_TRUE(run(rt, a->set_local_description(*offer)).ok());
    ASSERT_TRUE(run(rt, b->set_remote_description(*offer)).ok());
    auto answer = run(rt, b->create_answer());
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_TRUE(run(rt, b->set_local_description(*answer)).ok());
    ASSERT_TRUE(run(rt, a->set_remote_description(*answer)).ok());
    if (candidates) release();
  }

  ~Pair() {
    (void)run(rt, a->close());
    (void)run(rt, b->close());
    rt.stop();
  }
};

bool has(const std::vector<PeerConnectionState>& v, PeerConnectionState s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(WebrtcPeerConnection, ConnectsAndCarriesMessagesInOrderBothWays) {
  Pair p;
  auto ch = p.a->create_data_channel("system-control");
  ASSERT_TRUE(ch.ok());
  Collector<std::string> at_b, at_a;
  Collector<int> a_open;
  (*ch)->on_open([&] { a_open.push(1); });
  (*ch)->on_message([&](RTCDataChannel::Message m) { at_a.push(m.is_binary ? "bin" : m.text); });
  p.b->on_data_channel([&](std::shared_ptr<RTCDataChannel> c) {
    c->on_message([&, c](RTCDataChannel::Message m) {
      at_b.push(m.is_binary ? std::string(m.data.begin(), m.data.end()) : m.text);
      if (!m.is_binary && m.text == "ping") (void)c->send_text("pong");
    });
    p.b_channels.push(c);
  });
  p.wire();
  p.negotiate();
  ASSERT_TRUE(p.b_states.wait([](auto& v) { return has(v, PeerConnectionState::Connected); }));
  ASSERT_TRUE(p.b_ice.wait([](auto& v) {
    return std::find(v.begin(), v.end(), IceConnectionState::Connected) != v.end() ||
           std::find(v.begin(), v.end(), IceConnectionState::Completed) != v.end();
  }));
  ASSERT_TRUE(a_open.wait([](auto& v) { return !v.empty(); }));

  // Candidates carry their mid and the local user name fragment.
  auto cands = p.b_cands.snapshot();
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands[0].candidate.rfind("candidate:", 0), 0u);
  EXPECT_TRUE(cands[0].sdp_mid.has_value());
  EXPECT_TRUE(cands[0].username_fragment.has_value());
  EXPECT_NE(p.b->local_description_sdp()->find("a=ice-ufrag:" + *cands[0].username_fragment), std::string::npos);

  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*ch)->send_text("m" + std::to_string(i)).ok());
  ASSERT_TRUE((*ch)->send_text("ping").ok());
  std::vector<uint8_t> big(kMaxDataChannelMessage, 'x');
  ASSERT_TRUE((*ch)->send_binary(big).ok());
  ASSERT_TRUE(at_b.wait([](auto& v) { return v.size() == 52; }));
  auto got = at_b.snapshot();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
  EXPECT_EQ(got[51].size(), kMaxDataChannelMessage);
  ASSERT_TRUE(at_a.wait([](auto& v) { return !v.empty(); }));
  EXPECT_EQ(at_a.snapshot()[0], "pong");

  // The messages went through the protocol clock's batched ticks, not its own hundred a second.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (os::sctp_timer_batched_wakes() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(os::sctp_timer_batched_wakes(), 0u);
}

TEST(WebrtcPeerConnection, RefusesMessagesWebrtcbinCannotCarry) {
  Pair p;
  auto ch = p.a->create_data_channel("clipboard");
  ASSERT_TRUE(ch.ok());
  // Not open yet.
  EXPECT_FALSE((*ch)->send_text("early").ok());
  Collector<int> open;
  (*ch)->on_open([&] { open.push(1); });
  p.b->on_data_channel([&](std::shared_ptr<RTCDataChannel> c) { p.b_channels.push(c); });
  p.wire();
  p.negotiate();
  ASSERT_TRUE(open.wait([](auto& v) { return !v.empty(); }));
  struct Case {
    const char* name;
    size_t size;
    bool binary;
  };
  for (const Case& c : {Case{"empty text", 0, false}, Case{"empty binary", 0, true},
                        Case{"oversized text", kMaxDataChannelMessage + 1, false},
                        Case{"oversized binary", kMaxDataChannelMessage + 1, true}}) {
    std::string s(c.size, 'a');
    auto r = c.binary ? (*ch)->send_binary(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()))
                      : (*ch)->send_text(s);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // The channel survived the refusals.
  EXPECT_TRUE((*ch)->send_text("still open").ok());
  EXPECT_EQ((*ch)->ready_state(), RTCDataChannel::State::Open);
}

TEST(WebrtcPeerConnection, CloseReportsClosedAndClosesChannels) {
  Pair p;
  auto ch = p.a->create_data_channel("input-control");
  ASSERT_TRUE(ch.ok());
  Collector<int> closed;
  p.b->on_data_channel([&](std::shared_ptr<RTCDataChannel> c) {
    c->on_close([&] { closed.push(1); });
    p.b_channels.push(c);
  });
  p.wire();
  p.negotiate();
  ASSERT_TRUE(p.b_states.wait([](auto& v) { return has(v, PeerConnectionState::Connected); }));
  ASSERT_TRUE(p.b_channels.wait([](auto& v) { return !v.empty(); }));
  ASSERT_TRUE(run(p.rt, p.b->close()).ok());
  ASSERT_TRUE(run(p.rt, p.b->close()).ok());  // idempotent
  EXPECT_TRUE(p.b_states.wait([](auto& v) { return !v.empty() && v.back() == PeerConnectionState::Closed; }));
  EXPECT_TRUE(p.b_ice.wait([](auto& v) { return !v.empty() && v.back() == IceConnectionState::Closed; }));
  EXPECT_TRUE(closed.wait([](auto& v) { return v.size() == 1; }));
  EXPECT_EQ(p.b_channels.snapshot()[0]->ready_state(), RTCDataChannel::State::Closed);
  EXPECT_FALSE(p.b_channels.snapshot()[0]->send_text("x").ok());
  EXPECT_FALSE(run(p.rt, p.b->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0, {}})).ok());
}

// An answer whose connection no candidate pair can carry fails by itself after its limit, once,
// and says so; a connection that did connect is never failed by that limit.
TEST(WebrtcPeerConnection, AnAnswerThatNeverConnectsFailsAfterItsLimit) {
  {
    Pair p;
    p.b = make_pc(p.rt, 1500ms);
    ASSERT_TRUE(p.a->create_data_channel("input-control").ok());
    p.wire();
    ::testing::internal::CaptureStderr();
    const auto answered = std::chrono::steady_clock::now();
    p.negotiate(false);
    const bool failed = p.b_states.wait([](auto& v) { return has(v, PeerConnectionState::Failed); }, 20s);
    const auto took = std::chrono::steady_clock::now() - answered;
    // The close that follows a failure belongs to its owner; nothing else is reported meanwhile.
    std::this_thread::sleep_for(300ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed);
    EXPECT_GE(took, 1400ms);
    EXPECT_NE(err.find("[WebRTC] the connection did not connect within 1.5 s of the answer (ICE "), std::string::npos) << err;
    EXPECT_NE(err.find("): the connection has failed"), std::string::npos) << err;
    auto states = p.b_states.snapshot();
    EXPECT_EQ(std::count(states.begin(), states.end(), PeerConnectionState::Failed), 1);
    EXPECT_EQ(states.back(), PeerConnectionState::Failed);
    EXPECT_FALSE(has(states, PeerConnectionState::Connected));
    auto ice = p.b_ice.snapshot();
    EXPECT_NE(std::find(ice.begin(), ice.end(), IceConnectionState::Failed), ice.end());
    // The offering side has no such limit.
    EXPECT_FALSE(has(p.a_states.snapshot(), PeerConnectionState::Failed));
  }
  {
    Pair p;
    p.b = make_pc(p.rt, 1000ms);
    ASSERT_TRUE(p.a->create_data_channel("input-control").ok());
    p.wire();
    p.negotiate();
    ASSERT_TRUE(p.b_states.wait([](auto& v) { return has(v, PeerConnectionState::Connected); }));
    // The span under test, not a wait for an event: twice the limit.
    std::this_thread::sleep_for(2s);
    auto states = p.b_states.snapshot();
    EXPECT_FALSE(has(states, PeerConnectionState::Failed));
    EXPECT_EQ(states.back(), PeerConnectionState::Connected);
  }
}

// A peer that closes its end (a page closed) is reported at once, once; a close of our own never.
TEST(WebrtcPeerConnection, APeerClosingItsEndIsReportedOnceAndAnOwnCloseNever) {
  Pair p;
  ASSERT_TRUE(p.a->create_data_channel("input-control").ok());
  ASSERT_TRUE(p.a->create_data_channel("clipboard").ok());
  Collector<int> a_ended, b_ended;
  p.a->on_peer_closed([&] { a_ended.push(1); });
  p.b->on_peer_closed([&] { b_ended.push(1); });
  p.b->on_data_channel([&](std::shared_ptr<RTCDataChannel> c) { p.b_channels.push(c); });
  p.wire();
  p.negotiate();
  ASSERT_TRUE(p.b_channels.wait([](auto& v) { return v.size() == 2; }));
  ASSERT_TRUE(run(p.rt, p.a->close()).ok());
  // Long before the ICE checks would fail (tens of seconds).
  EXPECT_TRUE(b_ended.wait([](auto& v) { return !v.empty(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(run(p.rt, p.b->close()).ok());
  EXPECT_EQ(b_ended.snapshot().size(), 1u);
  EXPECT_TRUE(a_ended.snapshot().empty());
}

TEST(WebrtcPeerConnection, BadDescriptionsAndCandidatesAreErrors) {
  Runtime rt{2, 2};
  auto pc = make_pc(rt);
  struct Case {
    const char* name;
    std::string sdp;
  };
  for (const Case& c : {Case{"garbage", "hello"}, Case{"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
                        Case{"empty", ""}}) {
    auto r = run(rt, pc->set_remote_description({SessionDescription::Type::Offer, c.sdp}));
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // Nothing was applied, so no candidate can be added and no answer made.
  EXPECT_FALSE(run(rt, pc->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0, {}})).ok());
  EXPECT_FALSE(run(rt, pc->create_answer()).ok());
  // The end-of-candidates marker is accepted and ignored.
  EXPECT_TRUE(run(rt, pc->add_ice_candidate({"", std::nullopt, std::nullopt, std::nullopt})).ok());
  (void)run(rt, pc->close());
  rt.stop();
}

TEST(WebrtcPeerConnection, ARefusedTurnServerIsAnErrorWithoutItsSecret) {
  Runtime rt{2, 2};
  PeerConnectionConfig config;
  config.turn_servers = {"turn://secretpw"};  // no user and password
  auto pc = RTCPeerConnection::create(rt.executor(), rt.blocking_executor(), config);
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().message().find("secretpw"), std::string::npos);
  rt.stop();
}

}  // namespace
}  // namespace zvr

namespace zvr {
namespace {

using test::browser_offer;

// A browser's offer (video first, then audio, then data; dozens of payload types): the answer
// takes the offer's H.264 and Opus numbers, keeps the m-line order and sends on both.
TEST(WebrtcPeerConnection, AnswersABrowserOfferWithItsPayloadTypes) {
  std::string offer = browser_offer();
  ASSERT_FALSE(offer.empty());
  auto info = webrtc::parse_sdp(offer);
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info->media.size(), 3u);
  ASSERT_TRUE(info->media[0].h264_pt.has_value());
  ASSERT_TRUE(info->media[1].opus_pt.has_value());

  Runtime rt{2, 2};
  auto pc = make_pc(rt);
  auto video = pc->add_h264_track("screen", "webrtc-host");
  auto audio = pc->add_opus_track("audio", "webrtc-host");
  ASSERT_TRUE(video.ok() && audio.ok());
  ASSERT_TRUE(run(rt, pc->set_remote_description({SessionDescription::Type::Offer, offer})).ok());
  auto answer = run(rt, pc->create_answer());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(run(rt, pc->set_local_description(*answer)).ok());
  auto a = webrtc::parse_sdp(answer->sdp);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->media.size(), 3u);
  EXPECT_EQ(a->media[0].kind, "video");
  std::string vpt = std::to_string(*info->media[0].h264_pt);
  EXPECT_NE(answer->sdp.find("a=rtpmap:" + vpt + " H264/90000"), std::string::npos) << answer->sdp;
  // The format line states the profile the encoders produce (constrained baseline): a strict
  // controller need not assume one.
  EXPECT_NE(answer->sdp.find("a=fmtp:" + vpt +
                             " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
            std::string::npos)
      << answer->sdp;
  EXPECT_EQ(a->media[0].h264_pt, info->media[0].h264_pt);  // and the answer still reads as H.264
  EXPECT_EQ(a->media[1].kind, "audio");
  EXPECT_EQ(a->media[1].opus_pt, info->media[1].opus_pt);
  EXPECT_NE(answer->sdp.find("a=group:BUNDLE"), std::string::npos);
  // Samples before "connected" are accepted and dropped; an empty one is refused.
  std::vector<uint8_t> au{0, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE((*video)->write_sample(au, std::chrono::milliseconds(33)).ok());
  EXPECT_FALSE((*video)->write_sample({}, std::chrono::milliseconds(33)).ok());
  std::fprintf(stderr, "%s\n", answer->sdp.c_str());
  (void)run(rt, pc->close());
  EXPECT_FALSE((*video)->write_sample(au, std::chrono::milliseconds(33)).ok());
  rt.stop();
}

}  // namespace
}  // namespace zvr
