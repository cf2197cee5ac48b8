// Page events that a host session emits itself (not through the engine's event bus), and the
// session's lines on standard output / standard error.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace zvr::session {

// Emits `name` with `payload` to the page. A failure to emit is ignored, as the session's
// events are best effort.
void emit_page_event(const std::string& name, const nlohmann::ordered_json& payload);

// Where emit_page_event delivers. Interim until the process-wide page-event sink lands; the
// desktop program and the test harnesses install theirs here.
using PageEventFn = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;
void set_page_event_fn(PageEventFn fn);

// One line (a line end is added) to standard output / standard error, flushed.
void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace zvr::session
