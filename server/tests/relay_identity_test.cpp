// IDs bound to the device key that first logged in with them: zvr_relay from the build tree on
// loopback, with its state file in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
const std::string kKeyRequired = R"({"message":"Login refused: a device key is required","type":"error"})";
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

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a fresh connection hears when it logs in under `id` with `key`.
std::vector<std::string> try_login(unsigned short port, const std::string& id, const std::string& key,
                                   const std::string& source = "") {
  Client c(port, true, 0, std::nullopt, source);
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
  ASSERT_TRUE(eventually([&] { return read_text(state.file()).find(id) != std::string::npos; }));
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

TEST(RelayIdentity, AnIdUsedWithoutAKeyIsNoKeysToTakeAndKeylessLoginsCanBeRefused) {
  StateDir state;
  const std::string id = "444555666";
  const std::vector<std::string> args = {"--state", state.file()};
  auto relay = std::make_unique<Relay>(args);
  {
    Client owner(relay->port());
    EXPECT_EQ(owner.login(id), std::vector<std::string>{});
  }
  // The owner has left: a stranger's key finds the ID taken, and the owner comes back to it.
  EXPECT_EQ(try_login(relay->port(), id, kOtherKey), std::vector<std::string>{kBound});
  EXPECT_EQ(try_login(relay->port(), id, ""), std::vector<std::string>{});

  ASSERT_TRUE(eventually([&] { return read_text(state.file()).find(id) != std::string::npos; }));
  kill(relay->pid(), SIGKILL);
  relay.reset();
  relay = std::make_unique<Relay>(args);
  EXPECT_EQ(try_login(relay->port(), id, kOtherKey), std::vector<std::string>{kBound}) << "after a restart";
  relay.reset();

  // Where every client sends a key, a login without one is refused and a key binds the ID.
  std::vector<std::string> keyed = args;
  keyed.push_back("--require-key");
  relay = std::make_unique<Relay>(keyed);
  Client old_peer(relay->port());
  EXPECT_EQ(old_peer.login(id), std::vector<std::string>{kKeyRequired});
  EXPECT_TRUE(old_peer.wait_closed());
  EXPECT_EQ(try_login(relay->port(), id, kOwnerKey), std::vector<std::string>{});
  EXPECT_EQ(try_login(relay->port(), id, kOtherKey), std::vector<std::string>{kBound});
}

TEST(RelayIdentity, LapsedBindingsFreeTheirIdAndOlderFilesAreRead) {
  StateDir state;
  // The older line format, without checksums: one binding long unused, one in use.
  std::ofstream(state.file(), std::ios::trunc) << "777888999 " << std::string(64, '0') << " 1000\n"
                                               << "777888000 " << std::string(64, '0') << " " << time(nullptr) << "\n";
  Relay relay({"--state", state.file(), "--binding-days", "30"});
  EXPECT_EQ(try_login(relay.port(), "777888999", kOtherKey), std::vector<std::string>{});
  EXPECT_EQ(try_login(relay.port(), "777888999", kOwnerKey), std::vector<std::string>{kBound});
  EXPECT_EQ(try_login(relay.port(), "777888000", kOtherKey), std::vector<std::string>{kBound});
}

// The relay started with its standard error in `log`.
std::unique_ptr<Relay> relay_logging_to(const std::vector<std::string>& args, const std::string& log) {
  int saved = dup(STDERR_FILENO);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  std::unique_ptr<Relay> relay;
  std::exception_ptr failed;
  try {
    relay = std::make_unique<Relay>(args);
  } catch (...) {
    failed = std::current_exception();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  if (failed) std::rethrow_exception(failed);
  return relay;
}

TEST(RelayState, ACutLineCostsOnlyItselfAndIsNamed) {
  StateDir state;
  const std::string now = std::to_string(time(nullptr));
  // A crash in the middle of the second line.
  std::ofstream(state.file(), std::ios::trunc) << "111000111 " << std::string(64, '0') << " " << now << "\n"
                                               << "222000222 " << std::string(30, '0');
  const std::vector<std::string> args = {"--state", state.file()};
  const auto log = state.dir / "stderr";
  auto relay = relay_logging_to(args, log.string());
  EXPECT_NE(read_text(log).find("skipped 1 damaged or unfinished line (line 2)"), std::string::npos) << read_text(log);
  EXPECT_EQ(try_login(relay->port(), "333000333", kOwnerKey), std::vector<std::string>{});

  ASSERT_TRUE(eventually([&] { return read_text(state.file()).find("333000333") != std::string::npos; }));
  kill(relay->pid(), SIGKILL);
  relay.reset();
  relay = relay_logging_to(args, log.string());
  EXPECT_EQ(read_text(log), "");  // the file was made whole again
  EXPECT_EQ(try_login(relay->port(), "111000111", kOtherKey), std::vector<std::string>{kBound});
  EXPECT_EQ(try_login(relay->port(), "333000333", kOtherKey), std::vector<std::string>{kBound});
  EXPECT_EQ(try_login(relay->port(), "333000333", kOwnerKey), std::vector<std::string>{});
  EXPECT_EQ(try_login(relay->port(), "222000222", kOtherKey), std::vector<std::string>{});
}

TEST(RelayState, LinksAtTheStateFilesNamesAreNotFollowed) {
  StateDir state;
  const auto victim = state.dir / "victim";
  std::ofstream(victim) << "precious\n";
  const std::filesystem::path file = state.file(), temp = state.file() + ".new";
  // A damaged line makes the relay rewrite its file at once, through the temporary name.
  std::ofstream(file) << "damaged\n";
  std::filesystem::create_symlink(victim, temp);
  {
    Relay relay({"--state", file.string()});
    EXPECT_TRUE(eventually([&] { return read_text(file).find("damaged") == std::string::npos; }));
    EXPECT_FALSE(std::filesystem::is_symlink(temp));
    EXPECT_EQ(try_login(relay.port(), "111000111", kOwnerKey), std::vector<std::string>{});
  }
  EXPECT_EQ(read_text(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link in place of the state file itself: the relay will not start.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(victim, file);
  std::string cmd = relay_binary() + " --listen 127.0.0.1:0 --state " + file.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int rc = pclose(p);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
  EXPECT_NE(std::string(buf, n).find("is a symbolic link"), std::string::npos) << buf;
  EXPECT_EQ(read_text(victim), "precious\n");
}

// Runs `zvr_relay <args>`; its exit status and what it printed.
std::pair<int, std::string> run_relay(const std::string& args) {
  FILE* p = popen((relay_binary() + " " + args + " 2>&1").c_str(), "r");
  if (!p) return {-1, {}};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

TEST(RelayState, TheOperatorReleasesABindingForAnOwnerWhoseKeyChanged) {
  StateDir state;
  const std::string id = "555000555";
  const std::vector<std::string> args = {"--state", state.file()};
  auto relay = std::make_unique<Relay>(args);
  EXPECT_EQ(try_login(relay->port(), id, kOwnerKey), std::vector<std::string>{});
  EXPECT_EQ(try_login(relay->port(), id, kOtherKey), std::vector<std::string>{kBound});

  auto [busy_rc, busy_out] = run_relay("--state " + state.file() + " --release " + id);
  EXPECT_EQ(busy_rc, 1) << busy_out;
  EXPECT_NE(busy_out.find("in use by another zvr_relay"), std::string::npos) << busy_out;
  relay.reset();

  auto [rc, out] = run_relay("--state " + state.file() + " --release " + id);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "zvr_relay: released " + id + " in " + state.file() + "\n");
  EXPECT_EQ(run_relay("--state " + state.file() + " --release " + id).second,
            "zvr_relay: " + id + " has no binding in " + state.file() + "\n");
  relay = std::make_unique<Relay>(args);
  EXPECT_EQ(try_login(relay->port(), id, kOtherKey), std::vector<std::string>{});
  EXPECT_EQ(try_login(relay->port(), id, kOwnerKey), std::vector<std::string>{kBound});
}

TEST(RelayIdentity, AFloodOfNewIdsFromOneAddressLeavesTheNextDeviceBound) {
  StateDir state;
  const std::string flood_key(64, 'f');
  auto flood_id = [](int i) { return "6000000" + std::to_string(10 + i); };
  {
    Relay relay({"--state", state.file()});
    // Fresh IDs from one address, a connection each: all served, only a few bound.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(try_login(relay.port(), flood_id(i), flood_key), std::vector<std::string>{});
    // The next device, from its own address, gets its ID bound.
    EXPECT_EQ(try_login(relay.port(), "777000777", kOwnerKey, "127.0.0.2"), std::vector<std::string>{});
    EXPECT_EQ(try_login(relay.port(), "777000777", kOtherKey, "127.0.0.3"), std::vector<std::string>{kBound});
    EXPECT_EQ(try_login(relay.port(), flood_id(0), kOtherKey, "127.0.0.3"), std::vector<std::string>{kBound});
    EXPECT_EQ(try_login(relay.port(), flood_id(29), kOtherKey, "127.0.0.3"), std::vector<std::string>{});

    // One connection going through fresh IDs binds two of them.
    Client hopper(relay.port(), true, 0, std::nullopt, "127.0.0.4");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hopper.login("8000000" + std::to_string(10 + i), flood_key), std::vector<std::string>{});
    EXPECT_EQ(try_login(relay.port(), "800000011", kOtherKey, "127.0.0.5"), std::vector<std::string>{kBound});
    EXPECT_EQ(try_login(relay.port(), "800000012", kOtherKey, "127.0.0.5"), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a full table");
    // Two days unused: room is made from the one unused for longest.
    const long long old = time(nullptr) - 2 * 86400;
    std::ofstream(state.file(), std::ios::trunc) << "100000001 " << std::string(64, '0') << " " << old << "\n"
                                                 << "100000002 " << std::string(64, '0') << " " << old + 60 << "\n";
    Relay relay({"--state", state.file(), "--max-bindings", "2"});
    EXPECT_EQ(try_login(relay.port(), "777000777", kOwnerKey, "127.0.0.2"), std::vector<std::string>{});
    EXPECT_EQ(try_login(relay.port(), "777000777", kOtherKey, "127.0.0.3"), std::vector<std::string>{kBound});
    EXPECT_EQ(try_login(relay.port(), "100000002", kOtherKey, "127.0.0.3"), std::vector<std::string>{kBound});
    EXPECT_EQ(try_login(relay.port(), "100000001", kOtherKey, "127.0.0.3"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zvr::relay_test
