// The secret store inside a program that has its own QApplication on the main thread (the
// desktop program): calls from a worker and from the GUI thread itself both get their answer,
// whether or not the GUI thread is serving events at that moment.
#include <gtest/gtest.h>

#include <QApplication>

#include <future>

#include "security/secure_storage.h"
#include "support/sys_dbus.h"

namespace zvr {
namespace {

TEST(SecretStoreInQtApp, AnswersWithTheApplicationPresent) {
  test::PrivateBus bus;
  bus.make_current();
  test::SecretServiceDaemon keyring(bus);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char arg0[] = "secret_store_in_app_test";
  char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);

  // From a worker while the GUI thread is blocked waiting for it.
  auto saved = std::async(std::launch::async, [] {
                 return security::SecureStorage::save_secret(security::kStaticPasswordKey, "in app").ok();
               }).get();
  EXPECT_TRUE(saved);
  // From the GUI thread itself.
  EXPECT_TRUE(security::static_password_matches("in app", true));
  EXPECT_TRUE(security::SecureStorage::delete_secret(security::kStaticPasswordKey).ok());
}

}  // namespace
}  // namespace zvr
