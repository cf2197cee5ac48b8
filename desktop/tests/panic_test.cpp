// The panic reporter: a task that throws writes the report and the program goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "command_binding.h"
#include "engine.h"
#include "panic.h"
#include "runtime.h"
#include "support.h"

namespace zvr::desktop {
namespace {

namespace fs = std::filesystem;

[[gnu::noinline]] void first_failure_site() { throw std::runtime_error("first"); }
[[gnu::noinline]] void second_failure_site() { throw std::logic_error("second"); }

boost::asio::awaitable<void> failing_task(int which) {
  if (which == 1) first_failure_site();
  else second_failure_site();
  co_return;
}

boost::asio::awaitable<CommandOutcome> failing_command(std::shared_ptr<CoreEngine>) {
  first_failure_site();
  co_return CommandOutcome::success();
}

const CommandRow kExtra[] = {{"failing_command", binding::task<&failing_command>}};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PanicReport : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("zvr-panic-" + std::to_string(::getpid()));
    fs::create_directories(home / "Desktop");
    saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    install_panic_reporter();
  }
  void TearDown() override {
    runtime.stop();
    ::setenv("HOME", saved_home.c_str(), 1);
    fs::remove_all(home);
  }
  fs::path report() const { return home / "Desktop" / "Zavro-panic.log"; }

  fs::path home;
  std::string saved_home;
  Runtime runtime{2, 1};
};

TEST_F(PanicReport, TaskPanicIsReportedAndTheProgramGoesOn) {
  spawn_task(runtime.executor(), failing_task(1), "first");
  // Finding the lines runs addr2line over a large program (bounded): slow on a loaded machine.
  constexpr auto kSymbolized = std::chrono::seconds(90);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(report()) && fs::file_size(report()) > 0; }, kSymbolized));
  std::string text = read_all(report());
  EXPECT_EQ(text.rfind("Panic occurred: PanicInfo { payload: Any { .. }, location: Location { file: \"", 0), 0u)
      << text;
  EXPECT_NE(text.find("panic_test.cpp\", line: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nBacktrace:\nBacktrace [\n"), std::string::npos) << text;
  // The stack is the thrower's, not the reporter's.
  EXPECT_NE(text.find("first_failure_site"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"first\""), std::string::npos) << "the message itself is not part of the report";

  // A second report replaces the first.
  spawn_task(runtime.executor(), failing_task(2), "second");
  ASSERT_TRUE(test::wait_until([&] { return read_all(report()).find("second_failure_site") != std::string::npos; },
                               kSymbolized));
  EXPECT_EQ(read_all(report()).find("first_failure_site"), std::string::npos);

  // The runtime still runs tasks.
  std::atomic<bool> ran{false};
  spawn_task(runtime.executor(), [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran), "after");
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }));
}

// Finding the lines can take seconds: it must not hold the runtime thread that panicked.
// A stand-in addr2line waits at a FIFO until the test opens it.
TEST_F(PanicReport, NamingTheFramesHoldsNoRuntimeThread) {
  const fs::path tools = home / "tools";
  fs::create_directories(tools);
  const fs::path gate = tools / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  {
    std::ofstream script(tools / "addr2line");
    script << "#!/bin/sh\n[ -e '" << (tools / "open").string() << "' ] || cat '" << gate.string()
           << "' >/dev/null\nexec /usr/bin/addr2line \"$@\"\n";
  }
  fs::permissions(tools / "addr2line", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tools.string() + ":" + saved_path).c_str(), 1);
  // Lets every stand-in run through: the ones to come by the marker, a waiting one by opening the
  // FIFO's other end (it then reads its end and goes on).
  auto release = [&] {
    if (!fs::exists(tools / "open")) std::ofstream(tools / "open").put('1');
    int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };

  Runtime one_thread{1, 1};
  spawn_task(one_thread.executor(), failing_task(1), "first");
  std::atomic<bool> ran{false};
  spawn_task(one_thread.executor(), [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran), "after");
  const bool ran_while_naming = test::wait_until([&] { return ran.load(); });
  const bool reported_early = fs::exists(report());
  release();
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_TRUE(ran_while_naming) << "the runtime's only thread waited for the report";
  EXPECT_FALSE(reported_early);
  EXPECT_TRUE(test::wait_until(
      [&] {
        release();
        return read_all(report()).find("first_failure_site") != std::string::npos;
      },
      std::chrono::seconds(90)));
  one_thread.stop();
}

// A line lookup that does not end (a starved or stuck addr2line) is cut short: the report still
// comes, with the names from the symbol table and the raw addresses, and the lookup is ended.
TEST_F(PanicReport, AStuckLineLookupIsCutShortAndTheReportComes) {
  const fs::path tools = home / "tools";
  fs::create_directories(tools);
  const fs::path pid_file = tools / "pid";
  {
    std::ofstream script(tools / "addr2line");
    script << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
  }
  fs::permissions(tools / "addr2line", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tools.string() + ":" + saved_path).c_str(), 1);
  spawn_task(runtime.executor(), failing_task(1), "first");
  const bool reported = test::wait_until([&] { return read_all(report()).find("\n]") != std::string::npos; },
                                         std::chrono::seconds(90));
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(reported);
  const std::string text = read_all(report());
  EXPECT_EQ(text.rfind("Panic occurred: PanicInfo { payload: Any { .. }, location: Location { file: \"<unknown>\", line: 0", 0), 0u)
      << text;
  EXPECT_NE(text.find("{ fn: \"zvr::desktop::(anonymous namespace)::first_failure_site()\", addr: \"/"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("panic_test.cpp"), std::string::npos) << text;
  // The stand-in was started, and it is gone.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(PanicReport, CommandThatThrowsIsAnsweredAndReported) {
  auto engine = CoreEngine::create(runtime.executor(), runtime.blocking_executor());
  Dispatcher dispatcher(engine, runtime.executor(), kExtra);
  auto out = test::call(dispatcher, "failing_command", "{}");
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->error, std::string(kCommandCrashedPrefix) + "failing_command");
  EXPECT_TRUE(test::wait_until([&] { return read_all(report()).find("first_failure_site") != std::string::npos; },
                               std::chrono::seconds(90)));
}

TEST_F(PanicReport, WithoutHomeTheReportGoesToStderrOnly) {
  ::unsetenv("HOME");
  ::testing::internal::CaptureStderr();
  try {
    second_failure_site();
  } catch (...) {
    report_panic(std::current_exception());
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Panic occurred: ", 0), 0u);
  EXPECT_NE(err.find("second_failure_site"), std::string::npos);
  EXPECT_FALSE(fs::exists(report()));
}

}  // namespace
}  // namespace zvr::desktop
