// Remote login end to end on real parts: the stored password in gnome-keyring, a focused X client
// on Xvfb receiving what is typed, the answer on the engine's signaling queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "security/password_guard.h"
#include "security/secure_storage.h"
#include "support/sys_dbus.h"
#include "support/sys_engine.h"
#include "support/sys_x11_text_client.h"
#include "support/xvfb.h"
#include "system/login_input.h"
#include "util/channels.h"

namespace zvr {
namespace {

using security::SecureStorage;

// Lists each key press as keysym/text-byte-count (for example " 65/1") to append to failure
// messages.
std::string describe(const std::vector<test::X11TextClient::Press>& presses) {
  std::string out = "\nkeysyms:";
  for (auto& p : presses) out += " " + std::to_string(p.keysym) + "/" + std::to_string(p.text.size());
  return out;
}

class LoginInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the display comes first, then the bus, then the keyring daemon on that
    // bus. TearDownTestSuite deletes them in reverse. The typing pauses are shortened to 20 ms
    // each to keep the tests quick.
    xvfb_ = new test::XvfbServer("640x480x24");
    xvfb_->make_current();
    bus_ = new test::PrivateBus();
    bus_->make_current(/*also_system_bus=*/true);
    keyring_ = new test::SecretServiceDaemon(*bus_);
    system::set_login_typing_pauses({std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete bus_;
    delete xvfb_;
  }
  void SetUp() override {
    client_ = std::make_unique<test::X11TextClient>(xvfb_->display());
    // Each test installs a fresh 8-slot queue as the engine's signaling sender, under the sender's
    // mutex. The receiving end is kept for next_message.
    auto [tx, rx] = util::make_queue<std::string>(8);
    {
      std::lock_guard g(sys_.engine->signaling_sender.mutex);
      sys_.engine->signaling_sender.value.emplace(std::move(tx));
    }
    rx_.emplace(std::move(rx));
    // The secret is saved again before every test, so a case that deletes it leaves no effect on
    // later tests.
    ASSERT_TRUE(SecureStorage::save_secret(security::kStaticPasswordKey, "unattended").ok());
    // The controller's offer passed the password check: it holds the verified session.
    ASSERT_EQ(sys_.engine->password_guard->check_offer("123456789", "s-1", "unattended", store_check),
              security::GuardOutcome::Verified);
  }
  static security::StoredMatch store_check(std::string_view c) {
    // With refuse_empty_stored set to true, an empty stored password never counts as a match.
    return security::match_static_password(c, /*refuse_empty_stored=*/true);
  }

  // The defaults are the verified source and session from SetUp, so a call that passes only the
  // passwords is accepted.
  engine_event::LoginInput request(std::string auth, std::string login, std::optional<std::string> sid = "s-1",
                                   std::string source = "123456789") {
    return {std::move(source), std::nullopt, std::move(auth), std::move(login), std::move(sid)};
  }
  std::string next_message() {
    // try_recv does not wait. The placeholder text makes a missing answer show up plainly in the
    // mismatch.
    auto m = rx_->try_recv();
    return m ? *m : std::string("<nothing sent>");
  }

  static test::XvfbServer* xvfb_;
  static test::PrivateBus* bus_;
  static test::SecretServiceDaemon* keyring_;
  test::SysEngine sys_;
  std::optional<util::QueueReceiver<std::string>> rx_;
  std::unique_ptr<test::X11TextClient> client_;
};
test::XvfbServer* LoginInputTest::xvfb_ = nullptr;
test::PrivateBus* LoginInputTest::bus_ = nullptr;
test::SecretServiceDaemon* LoginInputTest::keyring_ = nullptr;

TEST_F(LoginInputTest, MatchingRequestTypesPasswordAndReturn) {
  // The password holds a quote, a backslash, a two-byte letter and a four-byte emoji. It must
  // arrive whole and be followed by Return ("\r").
  const std::string login = "pa\"ss\\w\xC3\xB6rd\xF0\x9F\x98\x80";
  sys_.run(system::process_host_login_input(sys_.engine, request("unattended", login)));
  EXPECT_TRUE(client_->wait_for_text(login + "\r")) << client_->text() << describe(client_->presses());
  EXPECT_EQ(next_message(),
            "{\"message\":\"macOS 登入憑證已送出，正在等待桌面 Session 喚醒...\",\"sessionId\":\"s-1\","
            "\"success\":true,\"target\":\"123456789\",\"type\":\"login_result\"}");
}

TEST_F(LoginInputTest, RefusedRequestsTypeNothing) {
  struct Case {
    const char* name;
    std::string auth;
    std::optional<std::string> session;
    std::string source;
    bool delete_stored;
  };
  // Each case differs from the accepted request in one thing. The last case deletes the stored
  // item, and SetUp saves it again for later tests.
  const Case cases[] = {
      {"a stranger with the right password", "unattended", "s-1", "987654321", false},
      {"the controller under another session", "unattended", "s-0", "123456789", false},
      {"no session id", "unattended", std::nullopt, "123456789", false},
      {"wrong access password", "Unattended", "s-1", "123456789", false},
      {"empty access password", "", "s-1", "123456789", false},
      {"stored password deleted", "unattended", "s-1", "123456789", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delete_stored) {
      ASSERT_TRUE(SecureStorage::delete_secret(security::kStaticPasswordKey).ok());
    }
    sys_.run(system::process_host_login_input(sys_.engine, request(c.auth, "secret", c.session, c.source)));
    // The expected sessionId is the quoted session, or JSON null when none was sent.
    std::string sid = c.session ? "\"" + *c.session + "\"" : "null";
    EXPECT_EQ(next_message(), "{\"message\":\"Invalid Zavro unattended password.\",\"sessionId\":" + sid +
                                  ",\"success\":false,\"target\":\"" + c.source + "\",\"type\":\"login_result\"}");
  }
  // The 200 ms wait gives any late typing time to reach the client before the text is checked to
  // be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client_->text(), "");
}

TEST_F(LoginInputTest, WithoutAKeyboardToTypeOnTheAnswerIsTheFixedText) {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  // DISPLAY is restored before the assertion, so a failure here cannot leave later tests without a
  // display.
  setenv("DISPLAY", ":4093", 1);  // no X server there
  sys_.run(system::process_host_login_input(sys_.engine, request("unattended", "secret")));
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(next_message(),
            "{\"message\":\"無法建立 CGEventSource\",\"sessionId\":\"s-1\",\"success\":false,"
            "\"target\":\"123456789\",\"type\":\"login_result\"}");
}

TEST_F(LoginInputTest, EmptyStoredPasswordNeverMatches) {
  // Not writable through the page command; another tool may still leave an empty item.
  auto saved = SecureStorage::save_secret(security::kStaticPasswordKey, "");
  // Some stores may refuse to hold an empty secret, in which case there is nothing to test.
  if (!saved.ok()) {
    GTEST_SKIP() << "store refuses empty secrets: " << saved.error().message();
  }
  sys_.run(system::process_host_login_input(sys_.engine, request("", "secret")));
  EXPECT_NE(next_message().find("\"success\":false"), std::string::npos);
}

TEST_F(LoginInputTest, ConcurrentRequestsTypeWholePasswords) {
  const std::string a(12, 'a'), b = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  // Two tasks run on the runtime's executor at once. The client must see both passwords whole,
  // each followed by Return, in either order; the +2 counts the two "\r".
  auto f1 = boost::asio::co_spawn(sys_.runtime.executor(),
                                  system::process_host_login_input(sys_.engine, request("unattended", a)),
                                  boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(sys_.runtime.executor(),
                                  system::process_host_login_input(sys_.engine, request("unattended", b)),
                                  boost::asio::use_future);
  f1.get();
  f2.get();
  ASSERT_TRUE(client_->wait_until([&](const std::string& t) { return t.size() == a.size() + b.size() + 2; }))
      << client_->text();
  std::string t = client_->text();
  EXPECT_TRUE(t == a + "\r" + b + "\r" || t == b + "\r" + a + "\r") << t;
  // Each of the two tasks sends its own success answer.
  for (int i = 0; i < 2; ++i) EXPECT_NE(next_message().find("\"success\":true"), std::string::npos);
}

TEST_F(LoginInputTest, BridgeEntryStartsATaskAndReturns) {
  // The call starts the task and returns without waiting. The answer is then awaited on the queue
  // through sys_.run.
  system::start_login_input_task(sys_.engine, request("unattended", "via bridge"));
  auto msg = sys_.run(rx_->recv());
  ASSERT_TRUE(msg.has_value());
  EXPECT_NE(msg->find("\"success\":true"), std::string::npos) << *msg;
  EXPECT_TRUE(client_->wait_for_text("via bridge\r")) << client_->text();
}

TEST_F(LoginInputTest, AnswerWithoutSignalingIsDropped) {
  {
    std::lock_guard g(sys_.engine->signaling_sender.mutex);
    // Removing the sender makes the next send report its error string instead of delivering
    // anything.
    sys_.engine->signaling_sender.value.reset();
  }
  auto r = sys_.run(system::send_login_result_to_client(sys_.engine, "1", true, "m", std::nullopt));
  EXPECT_EQ(r, std::optional<std::string>("信令連線未建立"));
  // The task still ends normally.
  sys_.run(system::process_host_login_input(sys_.engine, request("wrong", "x")));
}

TEST(LoginResultMessage, CompactSortedWithNullSession) {
  // The message is compact with sorted keys. The embedded quote is escaped, and a missing session
  // is written as null.
  EXPECT_EQ(system::build_login_result_message("t", false, "m\"", std::nullopt),
            "{\"message\":\"m\\\"\",\"sessionId\":null,\"success\":false,\"target\":\"t\",\"type\":\"login_result\"}");
}

}  // namespace
}  // namespace zvr
