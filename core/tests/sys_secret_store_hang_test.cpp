// A Secret Service that never answers (a locked keyring waiting on its prompt): every call ends
// with the access error after the store timeout instead of hanging.
#include <gtest/gtest.h>

#include <chrono>

#include "os/secret_store.h"
#include "security/secure_storage.h"
#include "support/sys_dbus.h"

namespace zvr {
namespace {

TEST(SecretStoreHang, CallsEndAtTheTimeout) {
  test::PrivateBus bus;
  bus.make_current();
  test::FakeDBusService silent(bus.address(), "org.freedesktop.secrets",
                               [](const std::string&, const std::string&) { return std::nullopt; },
                               /*never_answer=*/true);
  os::set_secret_store_timeout(std::chrono::milliseconds(300));
  const std::string expected_reason =
      "Couldn't access platform secure storage: the Secret Service did not answer within 300 ms";
  for (int round = 0; round < 2; ++round) {  // a stuck call does not turn later calls into hangs
    auto start = std::chrono::steady_clock::now();
    auto load = security::SecureStorage::load_secret(security::kStaticPasswordKey);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().display(), "安全儲存錯誤: 從安全區讀取機密資訊失敗: " + expected_reason);
    auto save = security::SecureStorage::save_secret(security::kStaticPasswordKey, "pw");
    ASSERT_FALSE(save.ok());
    EXPECT_EQ(save.error().display(), "安全儲存錯誤: 寫入機密資訊至安全區失敗: " + expected_reason);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_GT(silent.calls(), 0);
}

}  // namespace
}  // namespace zvr
