// The unattended access password against the real Secret Service (gnome-keyring) on a private bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "os/secret_store.h"
#include "security/secure_storage.h"
#include "support/sys_dbus.h"
#include "support/sys_engine.h"
#include "system/system_commands.h"

namespace zvr {
namespace {

using security::SecureStorage;

// All tests of the suite share one private bus and one Secret Service daemon, which are created
// once in SetUpTestSuite and deleted in TearDownTestSuite. Each test gets its own SysEngine,
// through which the helpers run the password commands.
class SecretStoreTest : public ::testing::Test {
 protected:
  // The bus is made current before the daemon is created on it.
  static void SetUpTestSuite() {
    bus_ = new test::PrivateBus();
    bus_->make_current();
    keyring_ = new test::SecretServiceDaemon(*bus_);
  }
  // The daemon is deleted before the bus it was created on, which is the reverse of the order of
  // creation.
  static void TearDownTestSuite() {
    delete keyring_;
    delete bus_;
  }
  // The result is ignored because a not-found failure is the normal outcome when the previous test
  // left nothing stored.
  void SetUp() override {
    // Every test starts with no stored password.
    (void)SecureStorage::delete_secret(security::kStaticPasswordKey);
  }

  CommandOutcome set(const std::string& p) { return sys_.run(system::set_static_password(sys_.engine, p)); }
  // A failed verify command is recorded as a test failure here, so callers only see the boolean
  // the command returned.
  bool verify(const std::string& p) {
    auto r = sys_.run(system::verify_static_password(sys_.engine, p));
    EXPECT_TRUE(r.ok);
    return r.value.get<bool>();
  }
  // Unlike verify, this helper does not check ok and reads the boolean value directly.
  bool has() { return sys_.run(system::check_has_static_password(sys_.engine)).value.get<bool>(); }
  CommandOutcome del() { return sys_.run(system::delete_static_password(sys_.engine)); }

  static test::PrivateBus* bus_;
  static test::SecretServiceDaemon* keyring_;
  test::SysEngine sys_;
};
test::PrivateBus* SecretStoreTest::bus_ = nullptr;
test::SecretServiceDaemon* SecretStoreTest::keyring_ = nullptr;

// Items of our service in the Secret Service, counted by another client (secret-tool).
int stored_items() {
  // stderr is merged into the pipe, but only lines that start with '[' are counted. Error text or
  // attribute lines never count, so one stored item gives 1. A failed popen gives -1, which can
  // never equal an expected count.
  FILE* p = popen("secret-tool search --all server Zavro-remote-desktop 2>&1", "r");
  if (!p) return -1;
  int items = 0;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    if (line[0] == '[') ++items;  // "[/org/freedesktop/secrets/collection/login/1]"
  }
  pclose(p);
  return items;
}

// This is the exact text a delete returns when nothing is stored. It is checked both on a fresh
// store and after a successful delete.
const std::string kNotFoundDelete = "安全儲存錯誤: 從安全區刪除機密資訊失敗: No matching entry found in secure storage";

TEST_F(SecretStoreTest, NothingStoredVerifiesNothing) {
  EXPECT_FALSE(has());
  // An empty candidate, a single blank, and a word all fail when nothing is stored, so an empty
  // stored value is never matched by an empty guess.
  for (const char* p : {"", " ", "secret"}) EXPECT_FALSE(verify(p)) << p;
  auto r = SecureStorage::load_secret(security::kStaticPasswordKey);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "安全儲存錯誤: 從安全區讀取機密資訊失敗: No matching entry found in secure storage");
  auto d = del();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, kNotFoundDelete);
}

TEST_F(SecretStoreTest, VerifiesExactBytesOnly) {
  const std::string stored = "Pa\"ss\\w\xC3\xA9rd \xF0\x9F\x98\x80";  // composed é, emoji
  ASSERT_TRUE(set(stored).ok);
  EXPECT_TRUE(has());
  struct Case {
    const char* name;
    std::string candidate;
    bool match;
  };
  // Each case differs from the stored value in one way only: the case of its first letter, an
  // added blank, é written as e plus a combining accent, the last byte cut (which breaks the
  // emoji), or no text at all. Only the identical bytes match.
  const Case cases[] = {
      {"same bytes", stored, true},
      {"other case", "pa\"ss\\w\xC3\xA9rd \xF0\x9F\x98\x80", false},
      {"trailing blank", stored + " ", false},
      {"decomposed accent", "Pa\"ss\\we\xCC\x81rd \xF0\x9F\x98\x80", false},
      {"prefix", stored.substr(0, stored.size() - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.candidate), c.match) << c.name;
  // The store keeps the text as given: nothing trimmed or re-encoded.
  auto loaded = SecureStorage::load_secret(security::kStaticPasswordKey);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, stored);
}

// Setting a password twice replaces the first. An empty password is refused before storage is
// reached, because its message carries no secure-storage prefix, and the earlier password
// survives.
TEST_F(SecretStoreTest, SetReplacesAndEmptyIsRefused) {
  ASSERT_TRUE(set("first").ok);
  ASSERT_TRUE(set("second").ok);
  EXPECT_FALSE(verify("first"));
  EXPECT_TRUE(verify("second"));
  EXPECT_EQ(stored_items(), 1);  // replaced, never a second item

  auto empty = set("");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "Password cannot be empty");
  EXPECT_TRUE(verify("second"));  // the stored one stays

  // A single blank is accepted, and verify then tells "", " " and "  " apart by their exact bytes.
  ASSERT_TRUE(set(" ").ok);  // a single blank is a password
  EXPECT_TRUE(has());
  EXPECT_TRUE(verify(" "));
  EXPECT_FALSE(verify(""));
  EXPECT_FALSE(verify("  "));
}

TEST_F(SecretStoreTest, DeleteRemovesTheItem) {
  ASSERT_TRUE(set("gone soon").ok);
  auto d = del();
  EXPECT_TRUE(d.ok) << d.error;
  // A successful delete returns a null value. A second delete meets the same not-found error as a
  // store that was never written.
  EXPECT_TRUE(d.value.is_null());
  EXPECT_FALSE(has());
  EXPECT_FALSE(verify("gone soon"));
  EXPECT_EQ(del().error, kNotFoundDelete);
}

TEST_F(SecretStoreTest, SecretWithNulIsRefusedWholeNotCut) {
  ASSERT_TRUE(set("kept").ok);
  // The std::string length constructor keeps the NUL and both bytes after it, so the whole 5-byte
  // value reaches the store.
  auto r = set(std::string("ab\0cd", 5));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "安全儲存錯誤: 寫入機密資訊至安全區失敗: Platform secure storage failure: the secret holds a U+0000 "
            "character");
  // The secret is refused whole rather than cut at the NUL: "ab" was never stored, and the earlier
  // "kept" still verifies.
  EXPECT_FALSE(verify("ab"));
  EXPECT_TRUE(verify("kept"));
}

TEST_F(SecretStoreTest, EmptyKeyFailsAtTheEntryStep) {
  auto r = SecureStorage::save_secret("", "x");
  ASSERT_FALSE(r.ok());
  // An empty key fails while the entry is being created, before any write is attempted.
  EXPECT_EQ(r.error().display(), "安全儲存錯誤: 建立安全區 Entry 失敗: Platform secure storage failure: Invalid account: empty");
}

// Equality requires the same length and every byte equal, including embedded NUL bytes. A length
// difference of one trailing blank is enough to fail.
TEST(ConstantTimeEquals, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(security::constant_time_equals("", ""));
  EXPECT_TRUE(security::constant_time_equals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(security::constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(security::constant_time_equals("a", "a "));
  EXPECT_FALSE(security::constant_time_equals("abc", "abd"));
}

}  // namespace
}  // namespace zvr
