// The native signaling client against a recording WebSocket server and against the real relay,
// both on loopback with a certificate authority made for this run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "runtime.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_endpoint.h"
#include "signaling/signaling_transport.h"
#include "support/signaling_events.h"
#include "support/signaling_pki.h"
#include "support/signaling_relay_process.h"
#include "support/signaling_test_server.h"
#include "support/signaling_ws_client.h"

namespace zvr {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
namespace ev = engine_event;

// One CA that the client trusts (through SSL_CERT_FILE, the way a deployment would add one) and
// one it has never heard of.
struct Pkis {
  test::TempDir dir;
  test::TestPki trusted = test::make_test_pki(dir.path() / "trusted");
  test::TestPki unknown = test::make_test_pki(dir.path() / "unknown");
};
Pkis* g_pki = nullptr;

class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_pki = new Pkis();
    // Before any runtime thread exists: OpenSSL reads it when a client context loads its defaults.
    setenv("SSL_CERT_FILE", g_pki->trusted.ca_file.c_str(), 1);
  }
  void TearDown() override { delete g_pki; }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

constexpr auto kUnit = 20ms;  // one back-off "second"

unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class SignalingClient : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = CoreEngine::create(rt.executor(), rt.blocking_executor());
    SignalingOptions o;
    o.ping_interval = 300ms;
    o.backoff_unit = kUnit;
    o.connect_limit = 400ms;
    o.restart_wait = 50ms;
    engine->signaling_options.set(o);
    events = std::make_unique<EventLog>(*engine);
  }
  // Ends every task before the runtime goes, so none is destroyed while waiting on a channel.
  void TearDown() override {
    EXPECT_TRUE(shutdown_signaling(*engine)) << engine->signaling_tasks->running() << " tasks left";
    events.reset();
    rt.stop();
  }

  void set_endpoint(const std::string& url) {
    auto o = engine->signaling_options.get();
    o.endpoint = url;
    engine->signaling_options.set(o);
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future).get();
  }

  CommandOutcome start(const std::string& id) { return run(start_native_signaling(engine, id, "")); }

  test::RecordingServer tls_server(std::chrono::milliseconds delay = 0ms) {
    return test::RecordingServer({true, g_pki->trusted.cert_file, g_pki->trusted.key_file, false, 0, delay});
  }

  std::string dump() { return test::describe(events->all()); }

  Runtime rt{2, 2};
  std::shared_ptr<CoreEngine> engine;
  std::unique_ptr<EventLog> events;
};

template <class T>
const T* as(const std::optional<test::SeenEvent>& e) {
  return e ? std::get_if<T>(&e->event) : nullptr;
}

TEST_F(SignalingClient, LogsInPingsAndPublishesWhatArrives) {
  auto server = tls_server();
  const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws";
  set_endpoint(url);
  auto o = engine->signaling_options.get();
  o.ping_interval = 1s;
  // No attempt given up for slowness (and reported offline) on a busy machine.
  o.connect_limit = 60s;
  engine->signaling_options.set(o);
  ASSERT_TRUE(start("123456789").ok);

  // Announced in this order.
  ASSERT_TRUE(events->wait_log("[Native] 嘗試連線到信令伺服器: " + url)) << dump();
  ASSERT_TRUE(events->wait_status("connecting")) << dump();
  ASSERT_TRUE(events->wait_log("[Native] 已成功建立 WebSocket 連線，正在登入...")) << dump();
  ASSERT_TRUE(events->wait_status("online")) << dump();
  ASSERT_TRUE(events->wait_log("[Native] WebSocket 已登入並在背景執行")) << dump();

  // The login first, a ping right after it, then one per interval.
  auto login = server.frame(0, 0);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->text, R"({"id":"123456789","type":"login"})");
  auto ping1 = server.frame(0, 1), ping2 = server.frame(0, 2);
  ASSERT_TRUE(ping1 && ping2);
  EXPECT_EQ(ping1->text, R"({"type":"ping"})");
  EXPECT_EQ(ping2->text, R"({"type":"ping"})");
  // Interval 1 s here: the first ping comes well before it, the second not before it.
  EXPECT_LT(ping1->at - login->at, 500ms);
  EXPECT_GE(ping2->at - login->at, 950ms);

  // A page message goes out unchanged.
  const std::string custom = R"({"target":"987654321","type":"answer","sdp":"v=0","sessionId":"s"})";
  ASSERT_TRUE(run(send_custom_signaling_message(engine, custom)).ok);
  bool seen = false;
  for (size_t i = 3; i < 10 && !seen; ++i) {
    auto f = server.frame(0, i);
    ASSERT_TRUE(f);
    seen = f->text == custom;
  }
  EXPECT_TRUE(seen);

  // Binary frames and unreadable texts are skipped; the connection stays up.
  server.send_binary(0, std::string("\x00\x01{\"type\":\"offer\"}", 18));
  server.send_text(0, "not json");
  server.send_text(0, R"({"type":"custom_response_logs","source":"1","target":"2","logs":[]})");
  server.send_text(0, R"({"type":"pong"})");
  server.send_text(0, R"({"type":"offer","source":"5","pin":"p","sdp":"o","target":"123456789"})");
  auto offer = events->wait_for([](const EngineEvent& e) { return !std::holds_alternative<ev::SignalingLog>(e); });
  ASSERT_TRUE(as<ev::Offer>(offer)) << dump();
  EXPECT_EQ(as<ev::Offer>(offer)->source, "5");
  EXPECT_FALSE(as<ev::Offer>(offer)->session_id);

  // The server's error: the log line first, then the event.
  server.send_text(0, R"({"type":"error","message":"Target offline"})");
  auto line = events->wait_for([](const EngineEvent& e) { return !std::holds_alternative<ev::SignalingStatus>(e); });
  ASSERT_TRUE(as<ev::SignalingLog>(line)) << dump();
  EXPECT_EQ(as<ev::SignalingLog>(line)->line, "[Native Signaling Server Error] Target offline");
  auto err = events->wait_for([](const EngineEvent&) { return true; });
  ASSERT_TRUE(as<ev::ServerError>(err)) << dump();
  EXPECT_EQ(as<ev::ServerError>(err)->message, "Target offline");

  for (const auto& e : events->all()) {
    EXPECT_FALSE(test::is_status(e.event, "offline")) << dump();
    EXPECT_FALSE(test::is_log(e.event, "[Native Signaling] 讀取任務結束")) << dump();
  }
}

TEST_F(SignalingClient, BacksOffFiveToSixtyAndStartsOverAfterAGoodConnection) {
  const unsigned short port = free_port();
  set_endpoint("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  ASSERT_TRUE(start("123456789").ok);

  for (int backoff : {5, 10, 20, 40, 60, 60}) {
    auto attempt = events->wait_status("connecting");
    ASSERT_TRUE(attempt) << dump();
    auto failed = events->wait_log("[Native Error] 連線信令伺服器失敗: ");
    ASSERT_TRUE(failed) << dump();
    const auto& text = as<ev::SignalingLog>(failed)->line;
    EXPECT_TRUE(text.ends_with(", " + std::to_string(backoff) + "秒後重試")) << text;
    ASSERT_TRUE(events->wait_status("offline")) << dump();
  }
  // Waits measured between attempts: 5, 10, 20, 40, 60 units at least.
  {
    std::vector<std::chrono::steady_clock::time_point> attempts;
    for (const auto& e : events->all())
      if (test::is_status(e.event, "connecting")) attempts.push_back(e.at);
    ASSERT_GE(attempts.size(), 6u);
    const int expected[] = {5, 10, 20, 40, 60};
    // Times are taken as the collector sees the events: allow it one unit of lateness.
    for (size_t i = 0; i < 5; ++i) EXPECT_GE(attempts[i + 1] - attempts[i], kUnit * (expected[i] - 1)) << i;
  }

  // The server comes up; after a connection that was logged in drops, the wait is 5 again.
  test::RecordingServer server({false, "", "", false, port});
  ASSERT_TRUE(events->wait_status("online", 5s)) << dump();
  ASSERT_TRUE(server.frame(0, 0));
  server.drop(0);
  // Cut without a closing handshake: a read error, then the reader's end.
  ASSERT_TRUE(events->wait_log("[Native WS Error] ")) << dump();
  ASSERT_TRUE(events->wait_log("[Native Signaling] 讀取任務結束，連線中斷")) << dump();
  ASSERT_TRUE(events->wait_status("offline")) << dump();
  auto dropped = events->wait_log("[Native Signaling] 連線已斷開，");
  ASSERT_TRUE(dropped) << dump();
  EXPECT_EQ(as<ev::SignalingLog>(dropped)->line, "[Native Signaling] 連線已斷開，5秒後嘗試重新連線...");
  ASSERT_TRUE(events->wait_status("online", 5s)) << dump();
}

TEST_F(SignalingClient, AbandonsAHangingConnectAtTheLimit) {
  test::RecordingServer hang({true, g_pki->trusted.cert_file, g_pki->trusted.key_file, true});
  set_endpoint("wss://localhost:" + std::to_string(hang.port()) + "/ws");
  ASSERT_TRUE(start("123456789").ok);
  auto attempt = events->wait_status("connecting");
  auto timeout = events->wait_log("[Native Error] 連線信令伺服器逾時");
  ASSERT_TRUE(attempt && timeout) << dump();
  EXPECT_EQ(as<ev::SignalingLog>(timeout)->line, "[Native Error] 連線信令伺服器逾時 (15s)，5秒後重試");
  // Times are taken when the log's collector sees an event, which may lag behind its publication
  // on a busy machine: a little slack below the 400 ms limit.
  EXPECT_GE(timeout->at - attempt->at, 350ms);
  ASSERT_TRUE(events->wait_status("offline")) << dump();
  auto second = events->wait_log("[Native Error] 連線信令伺服器逾時");
  ASSERT_TRUE(second) << dump();
  EXPECT_EQ(as<ev::SignalingLog>(second)->line, "[Native Error] 連線信令伺服器逾時 (15s)，10秒後重試");
}

TEST_F(SignalingClient, RestartReplacesTheConnectedClient) {
  auto server = tls_server();
  set_endpoint("wss://localhost:" + std::to_string(server.port()) + "/ws");
  ASSERT_TRUE(start("111111111").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  ASSERT_TRUE(server.frame(0, 0));

  ASSERT_TRUE(start("222222222").ok);
  ASSERT_TRUE(events->wait_log("[Native Signaling] 收到中止信號，主動結束連線")) << dump();
  EXPECT_TRUE(server.wait_ended(0));
  ASSERT_TRUE(events->wait_status("online")) << dump();
  auto login = server.frame(1, 0);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->text, R"({"id":"222222222","type":"login"})");

  // Texts now reach the new connection only.
  ASSERT_TRUE(run(send_custom_signaling_message(engine, R"({"target":"1","type":"ice","candidate":"c"})")).ok);
  bool seen = false;
  for (size_t i = 1; i < 10 && !seen; ++i) {
    auto f = server.frame(1, i);
    ASSERT_TRUE(f);
    seen = f->text.find("candidate") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  std::this_thread::sleep_for(kUnit * 10);
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(SignalingClient, LogsInWithTheDeviceKeyAndNeverWithoutIt) {
  auto server = tls_server();
  set_endpoint("wss://localhost:" + std::to_string(server.port()) + "/ws");
  const std::string key(64, 'd');
  auto failures = std::make_shared<std::atomic<int>>(2);
  auto o = engine->signaling_options.get();
  // Fails twice (a store not yet unlocked), then gives the key.
  o.device_key = [failures, key]() -> Result<std::string> {
    if (failures->fetch_sub(1) > 0) return CoreError::storage("the store is locked");
    return key;
  };
  engine->signaling_options.set(o);
  ASSERT_TRUE(start("333333333").ok);
  // Each failure is reported as its own state, with no connection made meanwhile.
  for (int backoff : {5, 10}) {
    auto line = events->wait_log("[Native Error] 無法取得裝置金鑰");
    ASSERT_TRUE(line) << dump();
    EXPECT_EQ(as<ev::SignalingLog>(line)->line, "[Native Error] 無法取得裝置金鑰 (device key unavailable: " +
                                                    CoreError::storage("the store is locked").display() + ")，不登入，" +
                                                    std::to_string(backoff) + "秒後重試");
    ASSERT_TRUE(events->wait_status(kSignalingStatusNoDeviceKey)) << dump();
  }
  auto first = server.frame(0, 0);
  ASSERT_TRUE(first) << dump();
  EXPECT_EQ(first->text, R"({"id":"333333333","key":")" + key + R"(","type":"login"})");
  ASSERT_TRUE(events->wait_status("online")) << dump();
  EXPECT_EQ(server.connections(), 1u) << "a connection was made without the key";
  EXPECT_EQ(dump().find(key), std::string::npos) << "the key appears in an event";
}

TEST_F(SignalingClient, ConcurrentStartsLeaveExactlyOneClient) {
  auto server = tls_server();
  set_endpoint("wss://localhost:" + std::to_string(server.port()) + "/ws");
  std::vector<std::future<CommandOutcome>> starts;
  for (const char* id : {"111111111", "222222222", "333333333"})
    starts.push_back(boost::asio::co_spawn(rt.executor(), start_native_signaling(engine, id, ""),
                                           boost::asio::use_future));
  for (auto& s : starts) ASSERT_TRUE(s.get().ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  std::this_thread::sleep_for(500ms);

  std::vector<size_t> live;
  for (size_t i = 0; i < server.connections(); ++i)
    if (!server.wait_ended(i, 0ms)) live.push_back(i);
  ASSERT_EQ(live.size(), 1u) << dump();
  // The queue in the engine belongs to that one client.
  ASSERT_TRUE(run(send_custom_signaling_message(engine, R"({"target":"9","type":"ice","candidate":"last"})")).ok);
  bool seen = false;
  for (size_t i = 1; i < 10 && !seen; ++i) {
    auto f = server.frame(live[0], i);
    ASSERT_TRUE(f);
    seen = f->text.find("last") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

TEST_F(SignalingClient, RestartCutsARunningAttemptShort) {
  // The first client is still in its TLS handshake with a slow server when it is replaced; it must
  // not finish that attempt and log in after its replacement.
  auto slow = tls_server(600ms);
  auto good = tls_server();
  set_endpoint("wss://localhost:" + std::to_string(slow.port()) + "/ws");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(start("111111111").ok);
  ASSERT_TRUE(events->wait_status("connecting")) << dump();
  set_endpoint("wss://localhost:" + std::to_string(good.port()) + "/ws");
  ASSERT_TRUE(start("222222222").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  std::this_thread::sleep_for(1s);  // past the slow server's delay
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(slow.connections(), 0u);
  EXPECT_EQ(good.connections(), 1u);
  EXPECT_NE(out.find("[Native Signaling] 退出信令任務\n"), std::string::npos) << out;
}

TEST_F(SignalingClient, StopDuringBackOffEndsTheOldClientAtOnce) {
  set_endpoint("ws://127.0.0.1:" + std::to_string(free_port()) + "/ws");
  auto o = engine->signaling_options.get();
  o.backoff_unit = 10s;  // the old client would otherwise sit out 50 s
  engine->signaling_options.set(o);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(start("111111111").ok);
  ASSERT_TRUE(events->wait_status("offline")) << dump();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(start("222222222").ok);
  std::this_thread::sleep_for(100ms);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_NE(out.find("[Native Signaling] 退出信令任務\n"), std::string::npos) << out;
}

TEST_F(SignalingClient, SendingNeedsAStartedClientAndIsLostWhileOffline) {
  auto before = run(send_custom_signaling_message(engine, R"({"type":"ping"})"));
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.error, "信令連線未建立");
  EXPECT_FALSE(run(queue_signaling_text(*engine, "x")));

  set_endpoint("ws://127.0.0.1:" + std::to_string(free_port()) + "/ws");
  ASSERT_TRUE(start("123456789").ok);
  // Accepted by the queue even though nothing is connected; more than both queues hold.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(run(send_custom_signaling_message(engine, "lost")).ok);
  EXPECT_TRUE(run(queue_signaling_text(*engine, "also lost")));

  testing::internal::CaptureStdout();
  ASSERT_TRUE(run(update_native_pin(engine, "4321")).ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Native] PIN 碼已同步更新\n");
  EXPECT_EQ(engine->access_pin->get(), "4321");

  shutdown_signaling(*engine);
  EXPECT_EQ(run(send_custom_signaling_message(engine, "x")).error, "信令連線未建立");
}

TEST_F(SignalingClient, RefusesUntrustedCertificatesAndBadEndpoints) {
  auto trusted = tls_server();
  test::RecordingServer untrusted({true, g_pki->unknown.cert_file, g_pki->unknown.key_file});
  struct Case {
    const char* name;
    std::string url;
    std::string line_prefix;
  };
  const Case cases[] = {
      {"certificate from an unknown CA", "wss://localhost:" + std::to_string(untrusted.port()) + "/ws",
       "[Native Error] 連線信令伺服器失敗: "},
      {"certificate for another host name", "wss://127.0.0.1:" + std::to_string(trusted.port()) + "/ws",
       "[Native Error] 連線信令伺服器失敗: "},
      {"plain ws to a remote host", "ws://example.com/ws",
       "[Native Error] URL 解析錯誤: ws:// is only allowed for loopback hosts"},
      {"not a URL", "signal.zavro.app/ws", "[Native Error] URL 解析錯誤: "},
      {"other scheme", "https://localhost/ws", "[Native Error] URL 解析錯誤: unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_endpoint(c.url);
    ASSERT_TRUE(start("123456789").ok);
    auto line = events->wait_log(c.line_prefix);
    ASSERT_TRUE(line) << dump();
    if (c.line_prefix.find("失敗") != std::string::npos) {
      EXPECT_NE(as<ev::SignalingLog>(line)->line.find("certificate verify failed"), std::string::npos)
          << as<ev::SignalingLog>(line)->line;
    }
  }
  EXPECT_EQ(trusted.connections(), 0u);
  EXPECT_EQ(untrusted.connections(), 0u);
  for (const auto& e : events->all()) EXPECT_FALSE(test::is_status(e.event, "online")) << dump();
}

std::string nested_objects(size_t depth) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += R"({"a":)";
  out += "1";
  out.append(depth, '}');
  return out;
}

bool is_message(const EngineEvent& e) {
  return !std::holds_alternative<ev::SignalingLog>(e) && !std::holds_alternative<ev::SignalingStatus>(e);
}

TEST_F(SignalingClient, HostileFramesAreDroppedAndTheConnectionStays) {
  auto server = tls_server();
  set_endpoint("wss://localhost:" + std::to_string(server.port()) + "/ws");
  ASSERT_TRUE(start("123456789").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  ASSERT_TRUE(server.frame(0, 0));

  // ~120 KB of nesting (passes the relay's size limit), a message over the client's 1 MiB limit,
  // then an ordinary offer: only the last one becomes an event, and promptly.
  server.send_text(0, R"({"type":"offer","source":"5","pin":"p","sdp":)" + nested_objects(20000) + "}");
  server.send_text(0, R"({"type":"offer","source":"6","pin":"p","sdp":")" + std::string(2 << 20, 'x') + R"("})");
  server.send_text(0, R"({"type":"offer","source":"7","pin":"p","sdp":"o"})");
  auto offer = events->wait_for(is_message);
  ASSERT_TRUE(as<ev::Offer>(offer)) << dump();
  EXPECT_EQ(as<ev::Offer>(offer)->source, "7");
  bool dropped_line = false;
  for (const auto& e : events->all()) {
    dropped_line = dropped_line || test::is_log(e.event, "[Native WS Error] message larger than 1048576 bytes dropped");
    EXPECT_FALSE(test::is_status(e.event, "offline")) << dump();
  }
  EXPECT_TRUE(dropped_line) << dump();
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(SignalingClient, ASilentRelayCountsAsGoneAndIsReconnected) {
  test::RelayProcess relay({"--cert", g_pki->trusted.cert_file, "--key", g_pki->trusted.key_file});
  set_endpoint("wss://localhost:" + std::to_string(relay.port()) + "/ws");
  auto o = engine->signaling_options.get();
  o.ping_interval = 200ms;
  o.pong_timeout = 300ms;
  engine->signaling_options.set(o);
  ASSERT_TRUE(start("111111111").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();

  // A relay that answers its pings keeps the connection, over many intervals.
  EXPECT_FALSE(events->wait_log("[Native WS Error] ", 2s)) << dump();

  // Stopped with the connection open: writes still succeed, nothing comes back.
  relay.suspend();
  ASSERT_TRUE(events->wait_log("[Native WS Error] nothing received from the signaling server for 500 ms")) << dump();
  ASSERT_TRUE(events->wait_log("[Native Signaling] 讀取任務結束，連線中斷")) << dump();
  ASSERT_TRUE(events->wait_status("offline")) << dump();
  ASSERT_TRUE(events->wait_log("[Native Signaling] 連線已斷開，5秒後嘗試重新連線...")) << dump();
  // The usual back-off: attempts against the hung relay time out and the waits grow.
  auto timeout = events->wait_log("[Native Error] 連線信令伺服器逾時");
  ASSERT_TRUE(timeout) << dump();
  EXPECT_EQ(as<ev::SignalingLog>(timeout)->line, "[Native Error] 連線信令伺服器逾時 (15s)，10秒後重試");

  relay.resume();
  ASSERT_TRUE(events->wait_status("online")) << dump();
}

TEST_F(SignalingClient, ARefusedLoginIsReportedAndRetried) {
  // Stands in for a relay that refuses a second login under an ID whose old connection has not
  // timed out yet: the error, then the close.
  auto server = tls_server();
  set_endpoint("wss://localhost:" + std::to_string(server.port()) + "/ws");
  ASSERT_TRUE(start("111111111").ok);
  for (size_t conn = 0; conn < 2; ++conn) {
    SCOPED_TRACE(conn);
    auto login = server.frame(conn, 0);
    ASSERT_TRUE(login) << dump();
    EXPECT_EQ(login->text, R"({"id":"111111111","type":"login"})");
    server.send_text(conn, R"({"type":"error","message":"Login refused: ID already in use"})");
    server.close(conn);
    ASSERT_TRUE(events->wait_log("[Native Signaling Server Error] Login refused: ID already in use")) << dump();
    auto err = events->wait_for(is_message);
    ASSERT_TRUE(as<ev::ServerError>(err)) << dump();
    EXPECT_EQ(as<ev::ServerError>(err)->message, "Login refused: ID already in use");
    ASSERT_TRUE(events->wait_status("offline")) << dump();
    ASSERT_TRUE(events->wait_log("[Native Signaling] 連線已斷開，")) << dump();
  }
  // Once the ID is free the next login stays.
  auto third = server.frame(2, 0);
  ASSERT_TRUE(third) << dump();
  EXPECT_EQ(third->text, R"({"id":"111111111","type":"login"})");
  EXPECT_FALSE(server.wait_ended(2, 300ms));
}

// A name lookup that never answers until the test lets it: a black-holed resolver.
struct HangingLookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  void release() {
    std::lock_guard g(mutex);
    released = true;
    cv.notify_all();
  }
  NameLookup hook() {
    return [this](const std::string&, const std::string&) -> std::vector<boost::asio::ip::tcp::endpoint> {
      std::unique_lock lock(mutex);
      ++calls;
      cv.wait(lock, [this] { return released; });
      throw boost::system::system_error(boost::asio::error::host_not_found);
    };
  }
};

TEST_F(SignalingClient, NameLookupIsBoundedByTheLimitAndByStop) {
  HangingLookup lookup;
  struct Release {
    HangingLookup& l;
    ~Release() {
      l.release();
      // Every lookup thread has ended before the next test counts them.
      for (int i = 0; i < 500 && pending_name_lookups() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
  } release{lookup};
  set_endpoint("wss://signal.example:443/ws");
  auto o = engine->signaling_options.get();
  o.lookup = lookup.hook();
  engine->signaling_options.set(o);
  ASSERT_TRUE(start("123456789").ok);

  // Each attempt ends at its time limit although its lookup still hangs.
  for (int backoff : {5, 10, 20, 40}) {
    auto line = events->wait_log("[Native Error] 連線信令伺服器逾時");
    ASSERT_TRUE(line) << dump();
    EXPECT_EQ(as<ev::SignalingLog>(line)->line, "[Native Error] 連線信令伺服器逾時 (15s)，" + std::to_string(backoff) + "秒後重試");
  }
  // With four lookups hanging, the next attempt fails at once instead of starting a fifth.
  auto busy = events->wait_log("[Native Error] 連線信令伺服器失敗: ");
  ASSERT_TRUE(busy) << dump();
  EXPECT_NE(as<ev::SignalingLog>(busy)->line.find("earlier name lookups"), std::string::npos);
  EXPECT_EQ(pending_name_lookups(), kMaxPendingLookups);

  EXPECT_TRUE(shutdown_signaling(*engine));
  EXPECT_EQ(engine->signaling_tasks->running(), 0u);
}

TEST_F(SignalingClient, AStopEndsALookupInProgress) {
  HangingLookup lookup;
  struct Release {
    HangingLookup& l;
    ~Release() {
      l.release();
      for (int i = 0; i < 500 && pending_name_lookups() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
  } release{lookup};
  set_endpoint("wss://signal.example/ws");
  auto o = engine->signaling_options.get();
  o.lookup = lookup.hook();
  o.connect_limit = 60s;
  engine->signaling_options.set(o);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(start("123456789").ok);
  ASSERT_TRUE(events->wait_status("connecting")) << dump();
  EXPECT_TRUE(shutdown_signaling(*engine));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Native Signaling] 退出信令任務\n"), std::string::npos) << out;
}

TEST_F(SignalingClient, ShutdownWaitsForEveryClientTask) {
  auto server = tls_server();
  set_endpoint("wss://localhost:" + std::to_string(server.port()) + "/ws");
  ASSERT_TRUE(start("111111111").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  EXPECT_EQ(engine->signaling_tasks->running(), 3u);  // the client, its relay and the connection's dispatcher
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(run(queue_signaling_text(*engine, "queued")));

  EXPECT_TRUE(shutdown_signaling(*engine));
  // Everything happened before the answer: the stop line, the closed connection, no task left.
  EXPECT_EQ(engine->signaling_tasks->running(), 0u);
  // The log reaches this test through its collecting task, which a busy machine may run late.
  EXPECT_TRUE(events->wait_log("[Native Signaling] 收到中止信號", 60s)) << dump();
  EXPECT_TRUE(server.wait_ended(0));
  EXPECT_EQ(run(send_custom_signaling_message(engine, "x")).error, "信令連線未建立");
}

TEST(SignalingEndpoint, ParsesAndKeepsPlainWsLocal) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://signal.zavro.app/ws", true, true, "signal.zavro.app", "443", "/ws"},
      {"WSS://Example.COM:8443/ws?x=1#f", true, true, "example.com", "8443", "/ws?x=1"},
      {"ws://127.0.0.1:9000/ws", true, false, "127.0.0.1", "9000", "/ws"},
      {"ws://127.8.9.10/ws", true, false, "127.8.9.10", "80", "/ws"},
      {"ws://localhost:1", true, false, "localhost", "1", "/"},
      {"ws://[::1]:8080/ws", true, false, "::1", "8080", "/ws"},
      {"wss://[2001:db8::1]/ws", true, true, "2001:db8::1", "443", "/ws"},
      {"ws://10.0.0.1/ws", false, false, "", "", ""},
      {"ws://example.com/ws", false, false, "", "", ""},
      {"ws://localhost.example.com/ws", false, false, "", "", ""},
      {"wss://host:0/ws", false, false, "", "", ""},
      {"wss://host:65536/ws", false, false, "", "", ""},
      {"wss://host:/ws", false, false, "", "", ""},
      {"wss:///ws", false, false, "", "", ""},
      {"wss://user:pw@host/ws", false, false, "", "", ""},
      {"wss://ho st/ws", false, false, "", "", ""},
      {"wss://[::1/ws", false, false, "", "", ""},
      {"http://localhost/ws", false, false, "", "", ""},
      {"", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_signaling_url(c.url);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->tls, c.tls);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->target, c.target);
  }
  EXPECT_EQ(parse_signaling_url("ws://[::1]:8080/ws")->host_header(), "[::1]:8080");
  EXPECT_EQ(parse_signaling_url("wss://a.b/ws")->host_header(), "a.b");
}

// What once stalled a host for seconds and cost it its ID: a stranger sends it message after
// message of repeated keys under a long key, while another tries to log in under its ID.
TEST_F(SignalingClient, HostileMessagesNeitherStallTheHostNorCostItsId) {
  test::RelayProcess relay({"--cert", g_pki->trusted.cert_file, "--key", g_pki->trusted.key_file, "--state", "",
                            "--ping-interval", "0.3", "--ping-timeout", "2", "--max-rate", "1000"});
  set_endpoint("wss://localhost:" + std::to_string(relay.port()) + "/ws");
  auto o = engine->signaling_options.get();
  o.device_key = []() -> Result<std::string> { return std::string(64, 'h'); };
  engine->signaling_options.set(o);
  ASSERT_TRUE(start("111111111").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  const test::WsClientOptions client{"localhost", relay.port(), "/ws", true, g_pki->trusted.ca_file, std::nullopt};
  test::WsClient stranger(client);
  stranger.login("222222222");

  std::string hostile = R"({"type":"offer","target":"111111111","pin":"p","sdp":"s",")" + std::string(100000, '/') +
                        R"(":{)";
  for (int i = 0; hostile.size() < 250000; ++i)
    hostile += "\"x" + std::to_string(i) + "\":0,\"x" + std::to_string(i) + "\":0,";
  hostile += R"("end":0}})";
  for (int i = 0; i < 40; ++i) stranger.send_text(hostile);

  test::WsClient thief(client);
  thief.send_text(R"({"id":"111111111","key":")" + std::string(64, 't') + R"(","type":"login"})");
  EXPECT_EQ(thief.next_text(), R"({"message":"Login refused: ID belongs to another device","type":"error"})");

  stranger.send_text(R"({"type":"offer","target":"111111111","pin":"after the flood","sdp":"s"})");
  // The relay reads the stranger's 10 MB at its budget of bytes a connection (1 MiB a second).
  auto after = events->wait_for(
      [](const EngineEvent& e) {
        auto* offer = std::get_if<ev::Offer>(&e);
        return offer && offer->pin == "after the flood";
      },
      std::chrono::seconds(40));
  ASSERT_TRUE(after) << dump();
  // Online all along: the relay never dropped the host for leaving its pings unanswered.
  for (const auto& e : events->all()) {
    auto* status = std::get_if<ev::SignalingStatus>(&e.event);
    EXPECT_FALSE(status && status->status == "offline");
  }
}

TEST(SignalingEndpoint, EnvironmentOverridesTheBuiltInUrl) {
  SignalingOptions o;
  unsetenv(kSignalingUrlEnv);
  EXPECT_EQ(effective_signaling_url(o), "wss://signal.zavro.app/ws");
  setenv(kSignalingUrlEnv, "ws://127.0.0.1:1/ws", 1);
  EXPECT_EQ(effective_signaling_url(o), "ws://127.0.0.1:1/ws");
  o.endpoint = "wss://localhost:2/ws";
  EXPECT_EQ(effective_signaling_url(o), "wss://localhost:2/ws");
  unsetenv(kSignalingUrlEnv);
}

// The whole path over the real relay: a browser-like peer and the native client meet by ID.
TEST_F(SignalingClient, ExchangesEveryKindThroughTheRelay) {
  test::RelayProcess relay({"--cert", g_pki->trusted.cert_file, "--key", g_pki->trusted.key_file});
  set_endpoint("wss://localhost:" + std::to_string(relay.port()) + "/ws");
  ASSERT_TRUE(start("111111111").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  test::WsClient peer({"localhost", relay.port(), "/ws", true, g_pki->trusted.ca_file, std::nullopt});
  peer.login("222222222");

  const char* sent[] = {
      R"({"type":"offer","target":"111111111","pin":"1234","sdp":"v=0 offer","sessionId":"s1","source":"999"})",
      R"({"type":"answer","target":"111111111","sdp":"v=0 answer"})",
      R"({"type":"ice","target":"111111111","candidate":"{\"candidate\":\"c\"}","sessionId":"s1"})",
      R"({"type":"custom_request_logs","target":"111111111","source":"222222222"})",
      R"({"type":"login_required","target":"111111111","reason":"windows_locked_password_supported","platform":"windows"})",
      R"({"type":"login_input","target":"111111111","username":"","authPassword":"a","loginPassword":"b","sessionId":"s1"})",
      R"({"type":"login_result","target":"111111111","success":false,"message":"m","sessionId":"s1"})",
  };
  for (const char* s : sent) peer.send_text(s);
  auto not_log = [](const EngineEvent& e) {
    return !std::holds_alternative<ev::SignalingLog>(e) && !std::holds_alternative<ev::SignalingStatus>(e);
  };
  auto offer = events->wait_for(not_log);
  ASSERT_TRUE(as<ev::Offer>(offer)) << dump();
  EXPECT_EQ(as<ev::Offer>(offer)->source, "222222222");  // the relay's word, not the sender's
  EXPECT_EQ(as<ev::Offer>(offer)->pin, "1234");
  EXPECT_EQ(as<ev::Offer>(offer)->session_id, std::optional<std::string>("s1"));
  EXPECT_TRUE(as<ev::Answer>(events->wait_for(not_log)));
  auto ice = events->wait_for(not_log);
  ASSERT_TRUE(as<ev::Ice>(ice));
  EXPECT_EQ(as<ev::Ice>(ice)->candidate, R"({"candidate":"c"})");
  auto logs = events->wait_for(not_log);
  ASSERT_TRUE(as<ev::CustomRequestLogs>(logs));
  EXPECT_EQ(as<ev::CustomRequestLogs>(logs)->target, "111111111");
  auto locked = events->wait_for(not_log);
  ASSERT_TRUE(as<ev::LoginRequired>(locked));
  EXPECT_EQ(as<ev::LoginRequired>(locked)->platform, std::optional<std::string>("windows"));
  auto input = events->wait_for(not_log);
  ASSERT_TRUE(as<ev::LoginInput>(input));
  EXPECT_EQ(as<ev::LoginInput>(input)->login_password, "b");
  auto result = events->wait_for(not_log);
  ASSERT_TRUE(as<ev::LoginResult>(result));
  EXPECT_FALSE(as<ev::LoginResult>(result)->success);

  // And back: the native side's texts reach the peer with the native ID as source.
  ASSERT_TRUE(run(queue_signaling_text(*engine, encode_ice(R"({"candidate":"h"})", "222222222"))));
  auto back = peer.next_text();
  ASSERT_TRUE(back);
  auto j = nlohmann::json::parse(*back);
  EXPECT_EQ(j["source"], "111111111");
  EXPECT_EQ(j["type"], "ice");
  EXPECT_EQ(j["candidate"], R"({"candidate":"h"})");

  // A target nobody is logged in as: the relay's error, logged then published.
  ASSERT_TRUE(run(send_custom_signaling_message(engine, R"({"type":"answer","target":"333333333","sdp":"x"})")).ok);
  ASSERT_TRUE(events->wait_log("[Native Signaling Server Error] Target offline")) << dump();
  auto err = events->wait_for(not_log);
  ASSERT_TRUE(as<ev::ServerError>(err)) << dump();
  EXPECT_EQ(as<ev::ServerError>(err)->message, "Target offline");
  EXPECT_TRUE(relay.running());
}

// The relay refuses the login because the ID is bound to another device's key: its own state,
// never "online", a long wait instead of the usual back-off, and a restart (a new ID) ends it.
TEST_F(SignalingClient, AnIdBoundToAnotherDeviceIsItsOwnStateAndIsNotHammered) {
  test::RelayProcess relay({"--cert", g_pki->trusted.cert_file, "--key", g_pki->trusted.key_file});
  set_endpoint("wss://localhost:" + std::to_string(relay.port()) + "/ws");
  {
    // The ID's owner logs in with its key once and leaves.
    test::WsClient owner({"localhost", relay.port(), "/ws", true, g_pki->trusted.ca_file, std::nullopt});
    owner.send_text(R"({"id":"444444444","key":")" + std::string(64, 'a') + R"(","type":"login"})");
    owner.send_text(R"({"type":"ping"})");
    ASSERT_EQ(owner.next_text(), R"({"type":"pong"})");
  }
  auto o = engine->signaling_options.get();
  o.device_key = []() -> Result<std::string> { return std::string(64, 'b'); };
  o.refused_wait = std::chrono::hours(1);
  engine->signaling_options.set(o);
  ASSERT_TRUE(start("444444444").ok);

  ASSERT_TRUE(events->wait_log("[Native Signaling Server Error] Login refused: ID belongs to another device")) << dump();
  ASSERT_TRUE(events->wait_status(kSignalingStatusIdRefused)) << dump();
  auto line = events->wait_log("[Native Signaling] Error: login refused");
  ASSERT_TRUE(line) << dump();
  EXPECT_EQ(as<ev::SignalingLog>(line)->line,
            "[Native Signaling] Error: login refused: the relay says ID 444444444 belongs to another device. This "
            "host stays offline and asks again in 3600 s. Way out: give this host a new ID, or have the relay's "
            "operator release the ID (zvr_relay --state FILE --release 444444444).");
  for (const auto& e : events->all()) EXPECT_FALSE(test::is_status(e.event, "online")) << dump();

  // A new ID: the waiting client leaves at once and the new one is taken.
  ASSERT_TRUE(start("444444445").ok);
  ASSERT_TRUE(events->wait_status("online")) << dump();
  size_t attempts = 0;
  for (const auto& e : events->all()) attempts += test::is_status(e.event, "connecting") ? 1 : 0;
  EXPECT_EQ(attempts, 2u) << "the refused ID was asked for again: " << dump();
}

// "online" waits for the relay's answer to the login: the relay sends no acknowledgement, but the
// pong to the ping right after the login (or any earlier message) shows the login was taken.
TEST_F(SignalingClient, OnlineOnlyOnceTheRelayAnswered) {
  test::RecordingServer server({true, g_pki->trusted.cert_file, g_pki->trusted.key_file, false, 0, 0ms, false});
  set_endpoint("wss://localhost:" + std::to_string(server.port()) + "/ws");
  ASSERT_TRUE(start("123456789").ok);
  auto login = server.frame(0, 0), ping = server.frame(0, 1);
  ASSERT_TRUE(login && ping) << dump();
  EXPECT_EQ(ping->text, R"({"type":"ping"})");
  ASSERT_TRUE(events->wait_log("[Native] 已成功建立 WebSocket 連線，正在登入...")) << dump();
  // Nothing has come back yet: still connecting.
  for (const auto& e : events->all()) EXPECT_FALSE(test::is_status(e.event, "online")) << dump();
  server.send_text(0, R"({"type":"pong"})");
  ASSERT_TRUE(events->wait_status("online")) << dump();
  ASSERT_TRUE(events->wait_log("[Native] WebSocket 已登入並在背景執行")) << dump();
}

}  // namespace
}  // namespace zvr
