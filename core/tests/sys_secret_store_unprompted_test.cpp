// A real gnome-keyring, locked after the password was stored, while strangers send offers: the
// checks of their passwords never ask the keyring to unlock, so no dialog can reach the host's
// screen. (A process of its own: the keychain library keeps the first test bus's connection.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "security/password_guard.h"
#include "security/secure_storage.h"
#include "support/sys_dbus.h"
#include "support/sys_engine.h"
#include "system/system_commands.h"

namespace zvr {
namespace {

void lock_login_collection() {
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                        ">/dev/null"),
            0);
}

// What the bus carries while strangers call a host whose keyring is locked: not one Unlock, not
// one Prompt. The owner's own read (the panel's) still goes the old way, which does ask to unlock:
// that is the proof that the watch sees such calls.
TEST(SecretStoreLocked, StrangersNeverRaiseAnUnlockPrompt) {
  test::PrivateBus bus;
  bus.make_current();
  test::SecretServiceDaemon keyring(bus);
  test::SysEngine sys;
  ASSERT_TRUE(sys.run(system::set_static_password(sys.engine, "right")).ok);
  lock_login_collection();

  int out_fd = -1;
  test::ChildProcess monitor({"dbus-monitor", "--address", bus.address()}, {}, std::nullopt, &out_fd);
  std::string seen;
  std::mutex seen_mutex;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) {
      std::lock_guard g(seen_mutex);
      seen.append(buf, static_cast<size_t>(n));
    }
  });
  auto seen_has = [&](const std::string& what) {
    std::lock_guard g(seen_mutex);
    return seen.find(what) != std::string::npos;
  };
  auto count = [&](const std::string& what) {
    std::lock_guard g(seen_mutex);
    size_t n = 0;
    for (size_t at = seen.find(what); at != std::string::npos; at = seen.find(what, at + 1)) ++n;
    return n;
  };
  // The monitor is watching once it sees a call of ours.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen_has("member=GetId") && std::chrono::steady_clock::now() < deadline) {
    (void)std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                      "--method org.freedesktop.DBus.GetId >/dev/null 2>&1");
  }
  ASSERT_TRUE(seen_has("member=GetId")) << "dbus-monitor did not start";

  // Eight strangers, ten offers each.
  int unavailable = 0;
  for (int n = 0; n < 8; ++n) {
    for (int i = 0; i < 10; ++i) {
      auto r = sys.run(system::check_offer_password(sys.engine, std::to_string(700000000 + n), "s", "guess"));
      ASSERT_TRUE(r.ok);
      if (r.value["outcome"] == "unavailable") ++unavailable;
    }
  }
  EXPECT_EQ(unavailable, 8 * security::GuardLimits{}.per_source);
  EXPECT_GT(count("member=SearchItems"), 0u) << "the store was asked at least once";
  EXPECT_EQ(count("member=Unlock"), 0u);
  EXPECT_EQ(count("member=Prompt"), 0u);
  EXPECT_EQ(count("interface=org.freedesktop.Secret.Prompt"), 0u);

  (void)security::SecureStorage::load_secret(security::kStaticPasswordKey);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count("member=Unlock") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(count("member=Unlock"), 0u) << "the watch saw no unlock even from the prompting read";
  monitor = test::ChildProcess();
  reader.join();
  ::close(out_fd);
}

}  // namespace
}  // namespace zvr
