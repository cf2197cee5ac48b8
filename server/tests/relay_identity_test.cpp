// IDs bound to the device key that first logged in with them: zvr_relay from the build tree on
// loopback, with its state file in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "relay.h"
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

TEST(RelayIdentity, AnIdUsedWithoutAKeyIsNoKeysToTakeEvenOnceKeysAreRequired) {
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

  // Where every client sends a key, a login without one is refused; the ID its keyless owner used
  // still refuses every key (controllers that know it would hand the first key their passwords),
  // while a fresh ID binds to the first.
  std::vector<std::string> keyed = args;
  keyed.push_back("--require-key");
  relay = std::make_unique<Relay>(keyed);
  Client old_peer(relay->port());
  EXPECT_EQ(old_peer.login(id), std::vector<std::string>{kKeyRequired});
  EXPECT_TRUE(old_peer.wait_closed());
  EXPECT_EQ(try_login(relay->port(), id, kOwnerKey), std::vector<std::string>{kBound});
  EXPECT_EQ(try_login(relay->port(), "444555777", kOwnerKey), std::vector<std::string>{});
  EXPECT_EQ(try_login(relay->port(), "444555777", kOtherKey), std::vector<std::string>{kBound});

  // The operator releases the mark for the owner's upgraded host: its key then binds the ID.
  relay.reset();
  EXPECT_EQ(std::system((relay_binary() + " --state " + state.file() + " --release " + id + " >/dev/null").c_str()), 0);
  relay = std::make_unique<Relay>(keyed);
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
  // And the large temporary of a compaction that a killed relay left: never read, removed.
  std::ofstream(state.file() + ".new") << "111000111 " << std::string(64, '1') << " " << now << "\n";
  const std::vector<std::string> args = {"--state", state.file()};
  const auto log = state.dir / "stderr";
  auto relay = relay_logging_to(args, log.string());
  EXPECT_NE(read_text(log).find("skipped 1 damaged or unfinished line (line 2)"), std::string::npos) << read_text(log);
  // Gone (the start's own compaction, which makes the cut file whole, may hold a new one a moment).
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(state.file() + ".new"); }));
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

// A 64 KiB tmpfs on `dir`, mounted in a mount namespace of its own that a sleeping child keeps;
// commands and the relay run inside it (nsenter). Needs the right to mount (root).
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& dir) : dir_(dir) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string script = "mount -t tmpfs -o size=64k tmpfs '" + dir.string() + "' && echo ready && exec sleep 100000";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char buf[16] = {};
    ready_ = poll(&p, 1, 10000) == 1 && read(fds[0], buf, sizeof buf - 1) > 0 && std::string(buf) == "ready\n";
    close(fds[0]);
  }
  ~SmallDisk() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string enter() const { return "nsenter --mount=/proc/" + std::to_string(pid_) + "/ns/mnt -- "; }
  // Fills the disk to the last byte / frees it again.
  void fill() { std::system((enter() + "sh -c 'cat /dev/zero > " + (dir_ / "filler").string() + "' 2>/dev/null").c_str()); }
  void free() { std::system((enter() + "rm -f " + (dir_ / "filler").string()).c_str()); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The relay writes its state on a disk that fills up: what it serves meanwhile is written once the
// disk has room (or at the stop), and what a stop cannot write is named as lost, never dropped quietly.
TEST(RelayState, BindingsMadeWhileTheDiskIsFullAreWrittenOnceItHasRoomOrCountedAsLost) {
  StateDir logs, disk_dir;
  SmallDisk disk(disk_dir.dir);
  if (!disk.ready()) GTEST_SKIP() << "no tmpfs in a mount namespace of its own (needs root)";
  // The relay runs inside the disk's namespace.
  const auto wrapper = logs.dir / "relay_in_namespace";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << disk.enter() << relay_binary() << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  setenv("ZVR_RELAY", wrapper.c_str(), 1);
  struct Restore {
    ~Restore() { unsetenv("ZVR_RELAY"); }
  } restore;
  const auto log = logs.dir / "stderr";
  auto logged = [&](const std::string& text) {
    return eventually([&] { return read_text(log).find(text) != std::string::npos; }, 20s);
  };
  auto key = [](int i) { return std::string(63, 'k') + std::to_string(i); };
  const std::string file = (disk_dir.dir / "bindings").string();

  auto relay = relay_logging_to({"--state", file}, log.string());
  disk.fill();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(try_login(relay->port(), "51000000" + std::to_string(i), key(i)), std::vector<std::string>{});
  EXPECT_TRUE(logged("zvr_relay: cannot write " + file +
                     ": No space left on device; new bindings are kept in memory and written as soon as the file can be"))
      << read_text(log);
  // Room again: the six are written by the next try, and the file rewritten whole.
  disk.free();
  EXPECT_TRUE(logged("zvr_relay: writing " + file + " again; 6 bindings kept in memory meanwhile now written")) << read_text(log);
  relay.reset();
  relay = relay_logging_to({"--state", file}, log.string());
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(try_login(relay->port(), "51000000" + std::to_string(i), kOtherKey, "127.0.0.2"), std::vector<std::string>{kBound}) << i;
    EXPECT_EQ(try_login(relay->port(), "51000000" + std::to_string(i), key(i)), std::vector<std::string>{}) << i;
  }
  EXPECT_EQ(read_text(log), "") << "the restart read a whole file";
  relay.reset();

  // Still full at the stop: the relay says how many it could not write, and they are gone indeed.
  const std::string other = (disk_dir.dir / "other").string();
  relay = relay_logging_to({"--state", other}, log.string());
  disk.fill();
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(try_login(relay->port(), "52000000" + std::to_string(i), key(i)), std::vector<std::string>{});
  EXPECT_TRUE(logged("cannot write " + other)) << read_text(log);
  relay.reset();
  EXPECT_NE(read_text(log).find("zvr_relay: stopping with 2 new bindings not written to " + other + ": they are lost"),
            std::string::npos)
      << read_text(log);
  disk.free();
  relay = relay_logging_to({"--state", other}, log.string());
  EXPECT_EQ(try_login(relay->port(), "520000001", kOtherKey, "127.0.0.2"), std::vector<std::string>{});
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

// zvr_host_headless as a child process under `id`, its key file in `state`, its output collected.
class HeadlessHost {
 public:
  HeadlessHost(const std::string& id, unsigned short port, const std::filesystem::path& state) {
    const char* dir = std::getenv("ZVR_BINARY_DIR");
    const std::string exe = std::string(dir ? dir : ".") + "/tools/headless_host/zvr_host_headless";
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    const std::string xdg = state.string();
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      // No session bus: the host keeps its key in the key file of its state folder.
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      setenv("XDG_STATE_HOME", xdg.c_str(), 1);
      setenv("ZVR_SIGNALING_URL", url.c_str(), 1);
      execl(exe.c_str(), exe.c_str(), id.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~HeadlessHost() {
    stop();
    close(fd_);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Reads its output until `needle` has appeared (everything read is kept in output()).
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

bool deferred(const std::vector<std::string>& heard) {
  return heard.size() == 1 &&
         heard[0].find("Login refused: too many new devices from this network, try again in ") != std::string::npos;
}

// A flooder behind the host's own address (an office NAT, one /64) logging in fresh IDs twice a
// second keeps that address's budget of new IDs spent. The host's first login waits for its turn,
// as a state of its own, instead of being served without a binding; once bound, its ID is its own:
// a stranger's key from elsewhere is refused after the host has gone.
TEST(RelayIdentity, AFloodFromTheHostsOwnAddressDelaysItsFirstLoginButNeverHandsItsIdAway) {
  StateDir state;
  // A token every 15 s: the host starts just after the flood has taken one, well before the next.
  Relay relay({"--state", state.file(), "--require-key", "--new-ids-per-minute", "4"});
  const std::string host_id = "321654987";
  std::atomic<bool> flooding{true}, spent{false}, took_refill{false};
  std::thread flooder([&] {
    for (int i = 0; flooding; ++i) {
      auto heard = try_login(relay.port(), "9100" + std::to_string(10000 + i), std::string(64, 'f'));
      if (deferred(heard)) spent = true;
      else if (spent) took_refill = true;
      std::this_thread::sleep_for(500ms);  // the flood's pace
    }
  });
  ASSERT_TRUE(eventually([&] { return took_refill.load(); }, 60s)) << "the flood never spent the budget";

  HeadlessHost host(host_id, relay.port(), state.dir / "host");
  EXPECT_TRUE(host.wait_for("[event] status: login_deferred:", 60s)) << host.output();
  // Said in its log right after the state.
  EXPECT_TRUE(host.wait_for("The relay will take this host's login later", 60s)) << host.output();
  EXPECT_EQ(host.output().find("status: online"), std::string::npos) << host.output();
  // While it waits its turn, its ID is nobody's: no stranger is told it is taken, nor sent anything.
  flooding = false;
  flooder.join();
  // The host comes back at the time the relay named and is bound.
  ASSERT_TRUE(host.wait_for("[event] status: online", 60s)) << host.output();
  host.stop();
  EXPECT_EQ(try_login(relay.port(), host_id, kOtherKey, "127.0.0.2"), std::vector<std::string>{kBound});
}

}  // namespace

// New IDs from one network, without a socket: the relay's registry with connections of given
// addresses. Every new ID takes a token at each prefix of its address; an ID already bound never
// costs one.
struct BudgetPeer final : relay::Peer {
  relay::Delivery deliver(std::string, const std::shared_ptr<relay::Peer>&) override { return relay::Delivery::Queued; }
  void close_after_flush() override {}
  void drop() override {}
  bool answering() const override { return true; }
  void probe() override {}
};

TEST(RelayBudgets, ANewIdTakesATokenAtEveryPrefixOfItsAddress) {
  using relay::Registry;
  auto hex = [](int n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
  };
  struct Case {
    const char* name;
    std::function<std::string(int)> address;  // of the i-th connection
    int accepted;                             // new IDs bound before the first refusal
    const char* elsewhere;                    // an address outside the spent budgets: still served
  };
  const Case cases[] = {
      {"one IPv4 address", [](int) { return "203.0.113.7"; }, 10, "203.0.113.8"},
      {"an IPv4 address written as IPv6", [](int i) { return i % 2 ? "203.0.113.7" : "::ffff:203.0.113.7"; }, 10,
       "::ffff:203.0.113.8"},
      {"addresses of one /64", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, 10, "2001:db8:1:3::1"},
      {"/64s of one /56", [&](int i) { return "2001:db8:1:" + hex(i) + "::1"; }, 20, "2001:db8:1:100::1"},
      {"/64s of one /48, in many /56s", [&](int i) { return "2001:db8:1:" + hex(i * 256) + "::1"; }, 40,
       "2001:db8:2::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry(relay::Bindings(std::nullopt, std::chrono::hours(24), 1000));
    std::vector<std::shared_ptr<BudgetPeer>> peers;
    auto login = [&](const std::string& address, const std::string& id) {
      auto p = std::make_shared<BudgetPeer>();
      p->budgets = relay::budget_prefixes(boost::asio::ip::make_address(address));
      peers.push_back(p);
      return registry.login(p, id, relay::key_hash(std::string(32, 'k') + id));
    };
    int i = 0;
    for (; i < 100; ++i)
      if (login(c.address(i), "1000" + std::to_string(10000 + i)).result != Registry::Login::Accepted) break;
    EXPECT_EQ(i, c.accepted);
    auto refused = login(c.address(i + 1), "200000000");
    EXPECT_EQ(refused.result, Registry::Login::Deferred);
    // One token comes back in 6 s at the default 10 a minute (sooner at the wider prefixes).
    EXPECT_GE(refused.retry_seconds, 1);
    EXPECT_LE(refused.retry_seconds, 6);
    // The IDs already bound log in again from the spent address: no budget needed.
    peers.clear();
    EXPECT_EQ(login(c.address(0), "100010000").result, Registry::Login::Accepted);
    EXPECT_EQ(login(c.elsewhere, "300000000").result, Registry::Login::Accepted);
  }
}

namespace {

TEST(RelayIdentity, AFullTableMakesRoomOnlyFromBindingsUnusedForADay) {
  StateDir state;
  const long long now = time(nullptr), old = now - 2 * 86400;
  std::ofstream(state.file(), std::ios::trunc) << "100000001 " << std::string(64, '0') << " " << old << "\n"
                                               << "100000002 " << std::string(64, '0') << " " << now - 600 << "\n";
  Relay relay({"--state", state.file(), "--max-bindings", "2"});
  EXPECT_EQ(try_login(relay.port(), "777000777", kOwnerKey, "127.0.0.2"), std::vector<std::string>{});
  EXPECT_EQ(try_login(relay.port(), "777000777", kOtherKey, "127.0.0.3"), std::vector<std::string>{kBound});
  EXPECT_EQ(try_login(relay.port(), "100000002", kOtherKey, "127.0.0.3"), std::vector<std::string>{kBound});
  // Both left were used within the day: the next new ID waits (about a day here, said as an hour).
  EXPECT_EQ(try_login(relay.port(), "888000888", kOwnerKey, "127.0.0.4"),
            std::vector<std::string>{R"({"message":"Login refused: no room for new devices, try again in 3600 s","type":"error"})"});
}

}  // namespace
}  // namespace zvr::relay_test
