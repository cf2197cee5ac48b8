// The secret store when there is no Secret Service at all: a clear error, quickly, and no file
// written in its place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "security/password_guard.h"
#include "security/secure_storage.h"
#include "support/sys_dbus.h"
#include "support/sys_engine.h"
#include "system/login_input.h"
#include "system/system_commands.h"
#include "util/channels.h"

namespace zvr {
namespace {

TEST(SecretStoreAbsent, EveryOperationFailsFastWithTheAccessError) {
  test::PrivateBus bus;  // nothing on it, nothing activatable
  bus.make_current();
  // A folder of this run's own: suites running at once share /tmp.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zvr-absent-home-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path home = tmpl;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  const std::string prefix = "安全儲存錯誤: ";
  const std::string access = "Couldn't access platform secure storage: ";
  auto start = std::chrono::steady_clock::now();

  auto load = security::SecureStorage::load_secret(security::kStaticPasswordKey);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().display().rfind(prefix + "從安全區讀取機密資訊失敗: " + access, 0), 0u) << load.error().display();

  test::SysEngine sys;
  auto set = sys.run(system::set_static_password(sys.engine, "pw"));
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.error.rfind(prefix + "寫入機密資訊至安全區失敗: " + access, 0), 0u) << set.error;
  auto del = sys.run(system::delete_static_password(sys.engine));
  EXPECT_FALSE(del.ok);
  EXPECT_EQ(del.error.rfind(prefix + "從安全區刪除機密資訊失敗: " + access, 0), 0u) << del.error;
  EXPECT_FALSE(sys.run(system::verify_static_password(sys.engine, "pw")).value.get<bool>());
  EXPECT_FALSE(sys.run(system::check_has_static_password(sys.engine)).value.get<bool>());

  // Well under the bus's own 25 s timeout, even on a starved machine: nothing waited for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // No fallback store in the clear: nothing was written under the home folder.
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "something was written under " << home;
  std::filesystem::remove_all(home);
}

// A store that cannot be read is its own answer, to offers and remote logins alike, and no guess.
TEST(SecretStoreAbsent, AnUnreadableStoreIsItsOwnAnswerAndNoGuess) {
  test::PrivateBus bus;
  bus.make_current();
  test::SysEngine sys;
  // A stranger: never a guess nor a draw on the shared budget, but its own limit still holds.
  for (int i = 0; i < 12; ++i) {
    auto r = sys.run(system::check_offer_password(sys.engine, "123456789", "s-1", "pw"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["outcome"], i < security::GuardLimits{}.per_source ? "unavailable" : "refused") << i;
    // Answered while the budget for answering strangers lasts.
    EXPECT_EQ(r.value["answer"], i < static_cast<int>(security::GuardLimits{}.stranger_answers_burst)) << i;
  }
  EXPECT_EQ(sys.engine->password_guard->unknown_budget(), static_cast<int>(security::GuardLimits{}.unknown_burst));

  // The controller of a verified session asks for a remote login while the store is gone: it is
  // told so each time, and never counted. (A fresh guard: the one above lets the store rest.)
  sys.engine->password_guard = std::make_shared<security::PasswordGuard>();
  auto pass = [](std::string_view) { return security::StoredMatch::Match; };
  ASSERT_EQ(sys.engine->password_guard->check_offer("223456789", "s-1", "pw", pass), security::GuardOutcome::Verified);
  auto [tx, rx] = util::make_queue<std::string>(8);
  {
    std::lock_guard g(sys.engine->signaling_sender.mutex);
    sys.engine->signaling_sender.value.emplace(std::move(tx));
  }
  for (int i = 0; i < 6; ++i) {
    sys.run(system::process_host_login_input(sys.engine, {"223456789", std::nullopt, "pw", "account", "s-1"}));
    auto msg = rx.try_recv();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, system::build_login_result_message("223456789", false, system::kSecureStorageUnavailable, "s-1"));
  }
  EXPECT_EQ(sys.engine->password_guard->blocked_for_ms("223456789"), 0);
}

}  // namespace
}  // namespace zvr
