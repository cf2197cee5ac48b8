// A real gnome-keyring whose collection is locked after the password was stored: the read looks
// like a missing item to QtKeychain, yet it must read as "unavailable", never as a wrong password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os/secret_store.h"
#include "security/password_guard.h"
#include "security/secure_storage.h"
#include "support/sys_dbus.h"
#include "support/sys_engine.h"
#include "system/system_commands.h"

namespace zvr {
namespace {

// Through another client, as a user's screen lock or keyring tool would.
void lock_login_collection() {
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                        ">/dev/null"),
            0);
}

TEST(SecretStoreLocked, TheRightPasswordIsUnavailableAndNotCounted) {
  test::PrivateBus bus;
  bus.make_current();
  test::SecretServiceDaemon keyring(bus);
  test::SysEngine sys;
  // Open and empty: a missing item is still just missing (and a wrong password, not a lock).
  auto missing = os::secret_store_read(security::kSecretService, "nothing-here");
  ASSERT_TRUE(std::holds_alternative<os::SecretStoreFailure>(missing));
  EXPECT_EQ(std::get<os::SecretStoreFailure>(missing).kind, os::SecretStoreFailure::Kind::NotFound)
      << std::get<os::SecretStoreFailure>(missing).description;
  EXPECT_EQ(security::match_static_password("right", false), security::StoredMatch::NoMatch);

  ASSERT_TRUE(sys.run(system::set_static_password(sys.engine, "right")).ok);
  ASSERT_EQ(security::match_static_password("right", false), security::StoredMatch::Match);
  lock_login_collection();

  EXPECT_EQ(security::match_static_password("right", false), security::StoredMatch::Unavailable);
  auto load = security::SecureStorage::load_secret(security::kStaticPasswordKey);
  ASSERT_FALSE(load.ok());
  EXPECT_NE(load.error().display().find("Couldn't access platform secure storage: "), std::string::npos)
      << load.error().display();

  // Attempts from an unknown source: none is a guess, and none touches the shared budget, but
  // the source still meets its own limit.
  const auto& guard = *sys.engine->password_guard;
  for (int i = 0; i < 7; ++i) {
    auto r = sys.run(system::check_offer_password(sys.engine, "123456789", "s-1", "right"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["outcome"], i < security::GuardLimits{}.per_source ? "unavailable" : "refused") << i;
  }
  EXPECT_EQ(guard.unknown_budget(), static_cast<int>(security::GuardLimits{}.unknown_burst));

  // Deleting does not report "nothing to delete" either: the item is there, out of reach.
  auto del = sys.run(system::delete_static_password(sys.engine));
  EXPECT_FALSE(del.ok);
  EXPECT_EQ(del.error.find("No matching entry"), std::string::npos) << del.error;
}

}  // namespace
}  // namespace zvr
