#include "set_password.h"

#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>

#include <future>
#include <iostream>
#include <string>
#include <vector>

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

struct CodePoint {
  char32_t value;
  size_t begin, end;
};

// Decodes UTF-8 strictly (no overlong forms, surrogates or values past U+10FFFF); false when invalid.
bool decode_utf8(std::string_view s, std::vector<CodePoint>& out) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back({cp, i, i + len});
    i += len;
  }
  return true;
}

// The blanks a web page's String.prototype.trim removes: white space and line terminators.
bool is_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

PasswordCheck check_password(std::string_view typed) {
  PasswordCheck out;
  std::vector<CodePoint> cps;
  if (!decode_utf8(typed, cps)) {
    out.refusal = PasswordCheck::Refusal::NotUtf8;
    return out;
  }
  size_t first = 0, last = cps.size();
  while (first < last && is_blank(cps[first].value)) ++first;
  while (last > first && is_blank(cps[last - 1].value)) --last;
  if (last - first < kMinPasswordChars) {
    out.refusal = PasswordCheck::Refusal::TooShort;
    return out;
  }
  const std::string_view kept = typed.substr(cps[first].begin, cps[last - 1].end - cps[first].begin);
  if (kept.size() > kMaxPasswordBytes) {
    out.refusal = PasswordCheck::Refusal::TooLong;
    return out;
  }
  out.password = std::string(kept);
  return out;
}

std::string refusal_text(PasswordCheck::Refusal refusal) {
  switch (refusal) {
    case PasswordCheck::Refusal::TooShort:
      return "the password needs at least " + std::to_string(kMinPasswordChars) +
             " characters (blanks at either end do not count)";
    case PasswordCheck::Refusal::TooLong:
      return "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
    case PasswordCheck::Refusal::NotUtf8: return "the password is not valid UTF-8";
    case PasswordCheck::Refusal::None: break;
  }
  return {};
}

int set_password_from_stdin(std::FILE* in) {
  const int fd = fileno(in);
  const bool terminal = isatty(fd);
  // Blanks around the password do not count, so a line somewhat past the limit may still pass:
  // read up to twice the limit and let the rule decide; more is refused unread.
  std::string line;
  bool too_long = false;
  {
    NoEcho quiet(fd);
    if (terminal) std::fputs("Unattended password: ", stderr);
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
      if (line.size() == 2 * kMaxPasswordBytes) {
        too_long = true;
        continue;
      }
      line.push_back(char(c));
    }
    if (terminal) std::fputs("\n", stderr);
  }
  PasswordCheck checked = check_password(line);
  if (too_long) checked.refusal = PasswordCheck::Refusal::TooLong;
  if (checked.refusal != PasswordCheck::Refusal::None) {
    std::cerr << "zvr_desktop: the password was not set: " << refusal_text(checked.refusal) << '\n';
    return 2;
  }
  std::string args = nlohmann::json{{"password", std::move(checked.password)}}.dump();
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
