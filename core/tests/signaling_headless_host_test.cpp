// zvr_host_headless from the build tree against the relay: it logs in under the ID it prints,
// shows what arrives (without secrets) and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/signaling_pki.h"
#include "support/signaling_relay_process.h"
#include "support/signaling_ws_client.h"

// The current environment, copied entry by entry into the child's environment unless an override
// names the same variable.
extern char** environ;

namespace zvr::test {
namespace {

using namespace std::chrono_literals;

// Runs the headless host binary as a child with its stdout captured through a pipe. pid_ becomes
// -1 once terminate or wait_exit has reaped the child; otherwise the destructor kills and reaps
// it.
class HostProcess {
 public:
  // `extra` adds or replaces variables of the test's environment (NAME=value).
  HostProcess(const std::vector<std::string>& args, const std::string& url, std::vector<std::string> extra = {}) {
    // ZVR_BINARY_DIR locates the build tree; without it the path is relative to the working
    // directory.
    const char* dir = std::getenv("ZVR_BINARY_DIR");
    std::vector<std::string> argv_s = {std::string(dir ? dir : ".") + "/tools/headless_host/zvr_host_headless"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The relay URL always reaches the child through the environment, added after the caller's
    // overrides.
    extra.push_back("ZVR_SIGNALING_URL=" + url);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string item(*e);
      // The name keeps its trailing '=', so an override for HOME replaces HOME but not a variable
      // such as HOMEDIR.
      const std::string name = item.substr(0, item.find('=') + 1);
      // rfind at position 0 is a starts-with test; a variable named by any override is dropped
      // here and the override appended after the loop.
      if (std::none_of(extra.begin(), extra.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
        env_s.push_back(item);
    }
    env_s.insert(env_s.end(), extra.begin(), extra.end());
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end; stderr is left as it is.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child closes the read end so that only the parent holds it.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read returns 0 once the child exits, and wait_for
    // stops instead of blocking.
    close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
  }
  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }

  // Reads output until `needle` has appeared; everything read so far is kept in output().
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output already buffered counts, so a needle that arrived during an earlier call is found
    // without reading again.
    while (out_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The poll timeout is the time left before the deadline; no time left, a timeout or a poll
      // error all return false.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      // End of file (the child closed stdout or exited) or a read error also ends the wait with
      // false.
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return out_; }

  // The exit status of a process that ends by itself (-1 when it has not ended in `limit`).
  int wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A process ended by a signal reports 128 plus the signal number, for example 143 for
        // SIGTERM (15).
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);  // poll interval of waitpid, not a synchronisation
    }
    return -1;
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int terminate() {
    kill(pid_, SIGTERM);
    // 100 checks 50 ms apart give the process about five seconds after SIGTERM; past that, -1 is
    // returned and the destructor kills it.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

TEST(HeadlessHost, LogsInPrintsEventsAndStopsCleanly) {
  RelayProcess relay;
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
  // The single argument is the device ID the host logs in under.
  HostProcess host({"123456789"}, url);
  ASSERT_TRUE(host.wait_for("[event] status: online")) << host.output();
  // The ID is also printed in groups of three digits.
  EXPECT_NE(host.output().find("Device ID: 123456789 (123-456-789)"), std::string::npos) << host.output();
  EXPECT_NE(host.output().find("[event] [Native] 嘗試連線到信令伺服器: " + url), std::string::npos);

  WsClient peer({"127.0.0.1", relay.port(), "/ws", false, "", std::nullopt});
  peer.login("222222222");
  // The offer carries a PIN, and the login input below carries two passwords; the host must report
  // both messages without printing these values.
  peer.send_text(R"({"type":"offer","target":"123456789","pin":"secret-pin","sdp":"v=0","sessionId":"s9"})");
  ASSERT_TRUE(host.wait_for("[event] offer from 222222222")) << host.output();
  peer.send_text(R"({"type":"login_input","target":"123456789","authPassword":"pw1","loginPassword":"pw2"})");
  ASSERT_TRUE(host.wait_for("[event] login input from 222222222")) << host.output();
  // None of the secret values may appear anywhere in the captured output.
  for (const char* secret : {"secret-pin", "pw1", "pw2"})
    EXPECT_EQ(host.output().find(secret), std::string::npos) << secret;

  // Status 0 after SIGTERM means the host exited on its own, not by the signal.
  EXPECT_EQ(host.terminate(), 0) << host.output();
}

TEST(HeadlessHost, GeneratesAnIdAndRefusesABadOne) {
  RelayProcess relay;
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
  {
    HostProcess host({}, url);
    // The first line is enough, since the ID is printed before anything else.
    ASSERT_TRUE(host.wait_for("\n", 5s));
    const auto& out = host.output();
    ASSERT_EQ(out.rfind("Device ID: ", 0), 0u) << out;
    // "Device ID: " is 11 characters, so the next nine are the generated ID.
    std::string id = out.substr(11, 9);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << out;
    ASSERT_TRUE(host.wait_for("[event] status: online")) << host.output();
    EXPECT_EQ(host.terminate(), 0);
  }
  // Each malformed ID must make the host exit with status 2 without ever printing an ID line.
  for (const char* bad : {"12345678", "12345678x", "1234567890"}) {
    HostProcess host({bad}, url);
    EXPECT_FALSE(host.wait_for("Device ID", 2s)) << bad;
    EXPECT_EQ(host.wait_exit(60s), 2) << bad;
  }
}

// No secret store here (the tests have no session bus): the host keeps its key in its own file,
// logs in with it, and no stranger's key can take its ID, neither while it runs nor once it is gone.
TEST(HeadlessHost, LogsInWithTheKeyOfItsKeyFileAndKeepsItsId) {
  RelayProcess relay;
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
  TempDir state;
  // Points the state folder into the temporary directory, so the key file lands at
  // zavro/device-key beneath it by the XDG rule.
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path().string()};
  const auto key_file = state.path() / "zavro" / "device-key";
  const WsClientOptions at_relay{"127.0.0.1", relay.port(), "/ws", false, "", std::nullopt};
  // Logs in a fresh connection under the host's ID with a different 64-character key and returns
  // the relay's first reply.
  auto stranger_login = [&] {
    WsClient stranger(at_relay);
    stranger.send_text(R"({"id":"246813579","key":")" + std::string(64, 'e') + R"(","type":"login"})");
    return stranger.next_text();
  };
  // The exact reply the relay sends when an ID is bound to another key.
  const std::string bound = R"({"message":"Login refused: ID belongs to another device","type":"error"})";

  std::string key;
  {
    HostProcess host({"246813579"}, url, env);
    ASSERT_TRUE(host.wait_for("[event] status: online")) << host.output();
    std::ifstream in(key_file);
    // The first line of the file is the key, which the host must have written by the time it is
    // online.
    std::getline(in, key);
    EXPECT_EQ(key.size(), 64u);
    struct stat st{};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(stranger_login(), bound) << "a stranger took the ID of a live host";
    EXPECT_EQ(host.output().find(key), std::string::npos) << "the key was printed";
    EXPECT_EQ(host.terminate(), 0) << host.output();
  }
  // The relay still refuses the stranger after the host has stopped, so the binding outlives the
  // connection.
  EXPECT_EQ(stranger_login(), bound) << "a stranger took the ID of a stopped host";
  {
    // A restart reads the same file and logs in again under the kept ID.
    HostProcess host({"246813579"}, url, env);
    ASSERT_TRUE(host.wait_for("[event] status: online")) << host.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
  }
  std::ifstream in(key_file);
  std::string after;
  std::getline(in, after);
  // The restart left the key unchanged.
  EXPECT_EQ(after, key);
}

TEST(HeadlessHost, AKeyFileThatHoldsNoKeyKeepsTheHostFromLoggingIn) {
  RelayProcess relay;
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
  TempDir state;
  std::filesystem::create_directories(state.path() / "zavro");
  std::ofstream(state.path() / "zavro" / "device-key") << "not a key\n";
  HostProcess host({"135792468"}, url, {"XDG_STATE_HOME=" + state.path().string()});
  // The host reports no_device_key and must never reach online.
  ASSERT_TRUE(host.wait_for("[event] status: no_device_key")) << host.output();
  EXPECT_EQ(host.output().find("status: online"), std::string::npos) << host.output();
  // The ID was never logged in under: it is free at the relay.
  WsClient other({"127.0.0.1", relay.port(), "/ws", false, "", std::nullopt});
  // Another client logging in under the ID shows that the host never claimed it at the relay.
  EXPECT_NO_THROW(other.login("135792468"));
  EXPECT_EQ(host.output().find("status: online"), std::string::npos) << host.output();
  // Even without logging in, the host still ends cleanly on SIGTERM.
  EXPECT_EQ(host.terminate(), 0) << host.output();
}

}  // namespace
}  // namespace zvr::test
