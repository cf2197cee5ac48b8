// The zvr_relay program, started from the build tree on loopback, driven by real WebSocket clients.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/signaling_pki.h"
#include "support/signaling_relay_process.h"
#include "support/signaling_ws_client.h"

namespace zvr::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Opens a fresh WebSocket client on the relay's loopback port; origin, when given, is handed to
// the client options unchanged.
WsClient connect(const RelayProcess& relay, std::optional<std::string> origin = std::nullopt) {
  WsClientOptions o;
  o.port = relay.port();
  o.origin = std::move(origin);
  return WsClient(o);
}

// Never throws on bad input. A missing frame becomes the JSON string "<nothing>", and unparsable
// text becomes nlohmann's discarded value because parse is called with exceptions off, so
// comparisons fail with a visible value.
Json next_json(WsClient& c) {
  auto t = c.next_text();
  if (!t) return Json("<nothing>");
  return Json::parse(*t, nullptr, false);
}

// The shape of every error reply the relay sends, built here for direct comparison.
Json error_of(const char* message) { return Json{{"type", "error"}, {"message", message}}; }

TEST(Relay, ForwardsWithTheSendersOwnIdAndAnswersWhatItCannotForward) {
  RelayProcess relay;
  WsClient a = connect(relay), b = connect(relay);

  // Before login only ping works.
  a.send_text(R"({"type":"ping"})");
  EXPECT_EQ(next_json(a), (Json{{"type", "pong"}}));
  // Before login the relay forwards nothing and answers the sender with an error instead.
  a.send_text(R"({"type":"offer","target":"222222222","sdp":"x"})");
  EXPECT_EQ(next_json(a), error_of("Not logged in"));

  a.login("111111111");
  b.login("222222222");

  // Delivered with source = the sender's login, whatever it claimed; other keys kept.
  a.send_text(R"({"type":"offer","target":"222222222","source":"999999999","pin":"1","sdp":"v=0","sessionId":"s","extra":{"k":[1,2]}})");
  // The relay has replaced the claimed source "999999999" with a's login id "111111111" and kept
  // target, extra and every other key as sent.
  auto got = next_json(b);
  EXPECT_EQ(got, (Json{{"type", "offer"},
                       {"target", "222222222"},
                       {"source", "111111111"},
                       {"pin", "1"},
                       {"sdp", "v=0"},
                       {"sessionId", "s"},
                       {"extra", {{"k", {1, 2}}}}}));

  // Each case is sent by a, and its reply is expected back on a itself.
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    Json reply;
  };
  // A target that is present but not a string is reported as missing, and a binary frame counts as
  // an invalid message like bad JSON.
  const Case cases[] = {
      {"offline target", R"({"type":"answer","target":"333333333","sdp":"x"})", false, error_of("Target offline")},
      {"no target", R"({"type":"answer","sdp":"x"})", false, error_of("Missing target")},
      {"numeric target", R"({"type":"answer","target":222222222})", false, error_of("Missing target")},
      {"not JSON", "{\"type\":", false, error_of("Invalid message")},
      {"not an object", "[1,2]", false, error_of("Invalid message")},
      {"no type", R"({"target":"222222222"})", false, error_of("Invalid message")},
      {"binary frame", "\x01\x02", true, error_of("Invalid message")},
      {"login without id", R"({"type":"login"})", false, error_of("Invalid login")},
      {"login with a bad id", R"({"type":"login","id":"../x"})", false, error_of("Invalid login")},
      {"login with an empty id", R"({"type":"login","id":""})", false, error_of("Invalid login")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.binary) a.send_binary(c.frame);
    else a.send_text(c.frame);
    EXPECT_EQ(next_json(a), c.reply);
  }
  // Nothing of that reached b, and a is still logged in and served.
  a.send_text(R"({"type":"ice","target":"222222222","candidate":"c"})");
  // The first frame b sees is this valid ice, so none of the refused frames above was forwarded to
  // it.
  EXPECT_EQ(next_json(b)["candidate"], "c");
  // Within 100 ms after that, b receives nothing more.
  EXPECT_FALSE(b.next(100ms));
  EXPECT_TRUE(relay.running());
}

TEST(Relay, ASecondLoginUnderALiveIdIsRefused) {
  RelayProcess relay;
  WsClient first = connect(relay), second = connect(relay), peer = connect(relay);
  first.login("111111111");
  peer.login("333333333");
  second.send_text(R"({"id":"111111111","type":"login"})");
  // A login under an id held by a live connection is answered with this error, and that second
  // connection is then closed.
  EXPECT_EQ(next_json(second), error_of("Login refused: ID already in use"));
  EXPECT_TRUE(second.wait_closed());

  // The first holder keeps the id: a message to it still arrives, with the peer's id as source.
  peer.send_text(R"({"type":"ice","target":"111111111","candidate":"c"})");
  EXPECT_EQ(next_json(first)["source"], "333333333");

  // Once the holder has gone, the ID is free again.
  { WsClient gone = std::move(first); }
  WsClient third = connect(relay);
  third.login("111111111");
  peer.send_text(R"({"type":"ice","target":"111111111","candidate":"d"})");
  EXPECT_EQ(next_json(third)["candidate"], "d");
}

TEST(Relay, RefusesOversizedMessagesAndFloodsWithoutLosingOthersMessages) {
  // Starts the relay with a message limit of 1024 and a rate limit of 20.
  RelayProcess relay({"--max-message", "1024", "--max-rate", "20"});
  WsClient a = connect(relay), b = connect(relay), c = connect(relay);
  a.login("111111111");
  b.login("222222222");
  c.login("333333333");

  // Too large: refused, connection kept.
  a.send_text(R"({"type":"ice","target":"222222222","candidate":")" + std::string(2000, 'x') + R"("})");
  EXPECT_EQ(next_json(a), error_of("Message too large"));
  std::this_thread::sleep_for(100ms);

  // a floods b while c sends at a polite pace: everything c sent arrives, in order.
  std::thread flood([&] {
    for (int i = 0; i < 300; ++i) a.send_text(R"({"type":"ice","target":"222222222","candidate":"flood"})");
  });
  for (int i = 0; i < 10; ++i) {
    c.send_text(R"({"type":"ice","target":"222222222","candidate":")" + std::to_string(i) + R"("})");
    std::this_thread::sleep_for(60ms);
  }
  flood.join();
  int polite = 0, flooded = 0;
  // Drains b until 500 ms pass with no frame. c's candidates must arrive as "0" to "9" in order,
  // and fewer than all 300 flood frames may get through.
  while (auto f = b.next_text(500ms)) {
    auto j = Json::parse(*f);
    if (j["source"] == "333333333") {
      EXPECT_EQ(j["candidate"], std::to_string(polite++));
    }
    else ++flooded;
  }
  EXPECT_EQ(polite, 10);
  EXPECT_LT(flooded, 300);
  bool limited = false;
  while (auto f = a.next_text(200ms)) limited = limited || Json::parse(*f) == error_of("Rate limit exceeded");
  EXPECT_TRUE(limited);

  // Far beyond the limit the connection itself is closed; the relay goes on.
  try {
    // A 64 KiB frame is 64 times the 1024 limit; for this the relay closes a's connection instead
    // of answering it.
    a.send_text(std::string(64 * 1024, ' '));
  } catch (const std::exception&) {
    // The relay may close before the whole frame is written.
  }
  EXPECT_TRUE(a.wait_closed());
  c.send_text(R"({"type":"ice","target":"222222222","candidate":"after"})");
  EXPECT_EQ(next_json(b)["candidate"], "after");
  EXPECT_TRUE(relay.running());
}

TEST(Relay, ChecksTheOriginOfBrowserConnections) {
  RelayProcess relay({"--allow-origin", "http://127.0.0.1:8080"});
  EXPECT_NO_THROW(connect(relay));  // native clients send no Origin
  EXPECT_NO_THROW(connect(relay, "http://127.0.0.1:8080"));
  try {
    connect(relay, "http://evil.example");
    ADD_FAILURE() << "foreign origin accepted";
  } catch (const std::runtime_error& e) {
    // A refused origin surfaces as a runtime_error whose text contains "declined".
    EXPECT_NE(std::string(e.what()).find("declined"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(relay.running());
}

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Sends one HTTP/1.1 GET with keep-alive off, reads one response, and returns its status,
// Content-Type and body. Boost.Beast and Asio throw on a connection or read failure.
HttpReply http_get(unsigned short port, const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

// Builds a www folder with files of several types, plus secret.txt outside it and a symlink inside
// it that points at secret.txt.
TEST(Relay, ServesStaticFilesInsideItsFolderOnly) {
  TempDir tmp;
  auto root = tmp.path() / "www";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "index.html") << "<!doctype html>home";
  std::ofstream(root / "app.js") << "export {}";
  std::ofstream(root / "sub" / "style.css") << "body{}";
  std::ofstream(root / "font.woff2") << "w";
  std::ofstream(tmp.path() / "secret.txt") << "secret";
  std::filesystem::create_symlink(tmp.path() / "secret.txt", root / "link.txt");
  RelayProcess relay({"--static", root.string()});

  struct Case {
    const char* target;
    unsigned status;
    const char* type;
    const char* body;
  };
  // Paths that leave the folder, whether by raw or percent-encoded "..", by a symlink, by naming a
  // directory, by a bad percent escape, or by asking for "/ws" over plain HTTP, all get 404 like a
  // missing file. "." segments and query strings are accepted.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", nullptr},  // the page gets the relay's address
      {"/index.html?v=1", 200, "text/html; charset=utf-8", nullptr},
      {"/app.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"/sub/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/sub/./style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/font.woff2", 200, "font/woff2", "w"},
      {"/../secret.txt", 404, nullptr, nullptr},
      {"/sub/../../secret.txt", 404, nullptr, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr, nullptr},
      {"/..%2fsecret.txt", 404, nullptr, nullptr},
      {"/link.txt", 404, nullptr, nullptr},
      {"/missing.js", 404, nullptr, nullptr},
      {"/sub", 404, nullptr, nullptr},
      {"/%zz", 404, nullptr, nullptr},
      {"/ws", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_get(relay.port(), c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.type) {
      EXPECT_EQ(r.content_type, c.type);
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Whatever the status, no body may contain the text of secret.txt.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  // The page and the socket share the port.
  WsClient ws = connect(relay);
  ws.send_text(R"({"type":"ping"})");
  EXPECT_EQ(next_json(ws), (Json{{"type", "pong"}}));
}

TEST(Relay, SpeaksTlsWithItsCertificate) {
  TempDir tmp;
  auto pki = make_test_pki(tmp.path());
  RelayProcess relay({"--cert", pki.cert_file, "--key", pki.key_file});
  WsClientOptions o;
  // Connects by the host name localhost and checks the relay's certificate against the test CA
  // file.
  o.host = "localhost";
  o.port = relay.port();
  o.tls = true;
  o.ca_file = pki.ca_file;
  WsClient a(o), b(o);
  a.login("111111111");
  b.login("222222222");
  a.send_text(R"({"type":"answer","target":"222222222","sdp":"s"})");
  EXPECT_EQ(next_json(b)["source"], "111111111");
}

TEST(Relay, RefusesBadCommandLines) {
  // Each command line must make the relay exit with a nonzero status. The lines cover a missing or
  // unusable listen address, port 99999, an unknown option, unreadable certificate and key files,
  // and a certificate without a key.
  for (const char* args : {"--listen", "--listen nowhere", "--listen 127.0.0.1:99999", "--bogus",
                           "--listen 127.0.0.1:0 --cert /nonexistent --key /nonexistent",
                           "--listen 127.0.0.1:0 --cert /nonexistent"}) {
    SCOPED_TRACE(args);
    std::string cmd = relay_binary_path() + " " + args + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status; WIFEXITED requires a normal exit, so a crash does not
    // count as a refusal.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0) << rc;
  }
}

}  // namespace
}  // namespace zvr::test
