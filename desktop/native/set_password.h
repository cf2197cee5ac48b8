// `zvr_desktop --set-password`: sets the unattended-access password from standard input, without
// the window, through the same page command (and so the same secret store) as the page.
#pragma once

#include <cstdio>

namespace zvr::desktop {

// Reads one line (at most kMaxPasswordBytes) from `in`, prompting without echo when it is a
// terminal, and stores it. Returns the process exit code; messages go to stdout/stderr.
int set_password_from_stdin(std::FILE* in = stdin);

inline constexpr size_t kMaxPasswordBytes = 1024;

}  // namespace zvr::desktop
