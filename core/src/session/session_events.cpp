#include "session/session_events.h"

#include <cstdio>
#include <mutex>

namespace zvr::session {
namespace {
std::mutex g_mutex;
PageEventFn g_fn;
}  // namespace

void set_page_event_fn(PageEventFn fn) {
  std::lock_guard g(g_mutex);
  g_fn = std::move(fn);
}

void emit_page_event(const std::string& name, const nlohmann::ordered_json& payload) {
  PageEventFn fn;
  {
    std::lock_guard g(g_mutex);
    fn = g_fn;
  }
  if (fn) fn(name, payload);
}

void out_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace zvr::session
