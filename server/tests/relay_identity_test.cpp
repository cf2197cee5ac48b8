// IDs bound to the device key that first logged in with them: zvr_relay from the build tree on
// loopback, with its state file in a temporary folder.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "relay_harness.h"

namespace zvr::relay_test {
namespace {

using Json = nlohmann::json;

const std::string kBound = R"({"message":"Login refused: ID belongs to another device","type":"error"})";
const std::string kInUse = R"({"message":"Login refused: ID already in use","type":"error"})";
const std::string kInvalidLogin = R"({"message":"Invalid login","type":"error"})";
const std::string kOwnerKey(64, 'a');
const std::string kOtherKey(64, 'b');

std::string ice_to(const std::string& id, const std::string& candidate) {
  return R"({"type":"ice","target":")" + id + R"(","candidate":")" + candidate + R"("})";
}

// A temporary folder for one test's state file.
struct StateDir {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("zvr_relay_state_" + std::to_string(getpid()) + "_" + std::to_string(++count));
  StateDir() { std::filesystem::create_directories(dir); }
  ~StateDir() { std::filesystem::remove_all(dir); }
  std::string file() const { return (dir / "bindings").string(); }
  static inline int count = 0;
};

// relay_holder as a child process, logged in under `id` with `key`.
class Holder {
 public:
  Holder(unsigned short port, const std::string& id, const std::string& key) {
    const char* exe = std::getenv("ZVR_RELAY_HOLDER");
    if (!exe) throw std::runtime_error("ZVR_RELAY_HOLDER is not set");
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string port_text = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(exe, exe, port_text.c_str(), id.c_str(), key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char buf[16] = {};
    bool ready = poll(&p, 1, 10000) == 1 && read(fds[0], buf, sizeof buf - 1) > 0;
    close(fds[0]);
    if (!ready || std::string(buf) != "ready\n") throw std::runtime_error("holder did not log in");
  }
  ~Holder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  void stop() { kill(pid_, SIGSTOP); }

 private:
  pid_t pid_ = -1;
};

// What a fresh connection hears when it logs in under `id` with `key`.
std::vector<std::string> try_login(unsigned short port, const std::string& id, const std::string& key) {
  Client c(port);
  return c.login(id, key);
}

TEST(RelayIdentity, ABoundIdTakesOnlyItsKeyEvenFromAStoppedHolderAndAcrossARestart) {
  StateDir state;
  const std::vector<std::string> args = {"--state", state.file(), "--ping-interval", "60", "--ping-timeout", "1"};
  const std::string id = "111222333";
  auto relay = std::make_unique<Relay>(args);
  Client peer(relay->port());
  peer.login("900000000");

  Holder holder(relay->port(), id, kOwnerKey);
  holder.stop();  // a sleeping laptop: connected, silent

  struct Attempt {
    const char* name;
    std::string key;
    std::vector<std::string> heard;
  };
  const Attempt strangers[] = {
      {"another key", kOtherKey, {kBound}},
      {"no key", "", {kBound}},
      {"a key too short to be one", std::string(16, 'a'), {kInvalidLogin}},
  };
  for (const auto& a : strangers) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(try_login(relay->port(), id, a.key), a.heard);
  }

  // The owner's key is refused too while the holder may still answer; that refusal pings the
  // holder, and once the ping goes unanswered the owner's key (and only it) takes the ID over.
  EXPECT_EQ(try_login(relay->port(), id, kOwnerKey), std::vector<std::string>{kInUse});
  std::unique_ptr<Client> owner;
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : strangers) EXPECT_EQ(try_login(relay->port(), id, a.key), a.heard) << a.name;
    owner = std::make_unique<Client>(relay->port());
    return owner->login(id, kOwnerKey).empty();
  }));
  EXPECT_EQ(peer.round_trip(ice_to(id, "for the owner")), std::vector<std::string>{});
  EXPECT_EQ(Json::parse(owner->next().value_or("null"))["candidate"], "for the owner");
  owner.reset();

  // Killed, not stopped cleanly: the binding was written when it was made.
  kill(relay->pid(), SIGKILL);
  relay.reset();
  relay = std::make_unique<Relay>(args);
  for (const auto& a : strangers) {
    SCOPED_TRACE(std::string("after a restart: ") + a.name);
    EXPECT_EQ(try_login(relay->port(), id, a.key), a.heard);
  }
  EXPECT_EQ(try_login(relay->port(), id, kOwnerKey), std::vector<std::string>{});

  // The file holds the key's hash, never the key.
  std::ifstream in(state.file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(id), std::string::npos);
  EXPECT_EQ(text.str().find(kOwnerKey), std::string::npos);
}

TEST(RelayIdentity, UnboundIdsServeLoginsWithoutKeysAndLapsedBindingsFreeTheirId) {
  StateDir state;
  {
    SCOPED_TRACE("old peers");
    Relay relay({"--state", state.file()});
    EXPECT_EQ(try_login(relay.port(), "444555666", ""), std::vector<std::string>{});
    // Its ID was never bound: a device with a key may bind it once it is free.
    EXPECT_EQ(try_login(relay.port(), "444555666", kOwnerKey), std::vector<std::string>{});
    EXPECT_EQ(try_login(relay.port(), "444555666", ""), std::vector<std::string>{kBound});
  }
  {
    SCOPED_TRACE("a binding last used longer ago than its lifetime");
    std::ofstream(state.file(), std::ios::trunc) << "777888999 " << std::string(64, '0') << " 1000\n"
                                                 << "not a binding\n";
    Relay relay({"--state", state.file(), "--binding-days", "30"});
    EXPECT_EQ(try_login(relay.port(), "777888999", kOtherKey), std::vector<std::string>{});
    EXPECT_EQ(try_login(relay.port(), "777888999", kOwnerKey), std::vector<std::string>{kBound});
  }
}

}  // namespace
}  // namespace zvr::relay_test
