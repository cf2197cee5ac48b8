// `zvr_desktop --set-password`: sets the unattended-access password from standard input, without
// the window, through the same page command (and so the same secret store) as the page.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace zvr::desktop {

inline constexpr size_t kMaxPasswordBytes = 1024;
inline constexpr size_t kMinPasswordChars = 4;

// The one rule for the unattended password, the same as the page's host panel and connect form
// apply: blanks at either end do not count (they are removed, as the page removes them from what
// a controller types), and what is left needs at least kMinPasswordChars characters and at most
// kMaxPasswordBytes bytes of UTF-8.
struct PasswordCheck {
  enum class Refusal { None, TooShort, TooLong, NotUtf8 };
  Refusal refusal = Refusal::None;
  std::string password;  // what is stored, when not refused
};
PasswordCheck check_password(std::string_view typed);

// The command line's words for a refusal.
std::string refusal_text(PasswordCheck::Refusal refusal);

// Reads one line from `in`, prompting without echo when it is a terminal, checks it and stores it.
// Returns the process exit code; messages go to stdout/stderr.
int set_password_from_stdin(std::FILE* in = stdin);

}  // namespace zvr::desktop
