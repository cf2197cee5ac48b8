#include "set_password.h"

#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>

#include <future>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatcher.h"
#include "engine.h"
#include "runtime.h"

namespace zvr::desktop {

namespace {

// Turns terminal echo off for as long as it lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

int set_password_from_stdin(std::FILE* in) {
  const int fd = fileno(in);
  const bool terminal = isatty(fd);
  std::string password;
  bool too_long = false;
  {
    NoEcho quiet(fd);
    if (terminal) std::fputs("Unattended password: ", stderr);
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
      if (password.size() == kMaxPasswordBytes) {
        too_long = true;
        continue;
      }
      password.push_back(char(c));
    }
    if (terminal) std::fputs("\n", stderr);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (too_long) {
    std::cerr << "zvr_desktop: the password is longer than " << kMaxPasswordBytes << " bytes\n";
    return 2;
  }

  std::string args;
  try {
    args = nlohmann::json{{"password", std::move(password)}}.dump();
  } catch (const nlohmann::json::exception&) {
    std::cerr << "zvr_desktop: the password is not valid UTF-8\n";
    return 2;
  }
  // The secret store needs the program's Qt application made first, on this thread, as the
  // window program does.
  static int argc = 1;
  static char program_name[] = "zavro";
  static char* argv[] = {program_name, nullptr};
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("zavro");
  Runtime runtime(2, 2);
  auto engine = CoreEngine::create(runtime.executor(), runtime.blocking_executor());
  Dispatcher dispatcher(engine, runtime.executor());
  std::promise<CommandOutcome> answer;
  auto done = answer.get_future();
  dispatcher.dispatch("set_static_password", std::move(args),
                      [&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
  CommandOutcome outcome = done.get();
  runtime.stop();
  if (!outcome.ok) {
    std::cerr << "zvr_desktop: the password was not set: " << outcome.error << '\n';
    return 1;
  }
  std::cout << "The unattended password is set." << std::endl;
  return 0;
}

}  // namespace zvr::desktop
