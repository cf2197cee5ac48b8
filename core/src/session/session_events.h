// The session's lines on standard output and standard error.
#pragma once

#include <string_view>

namespace zvr::session {

// One line (a line end is added), flushed.
void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace zvr::session
