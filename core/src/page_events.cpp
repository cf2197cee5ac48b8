/*
 * Holds one process-wide page-event sink behind a mutex. The emit functions copy the shared_ptr
 * under the lock and call the sink after releasing it.
 */
#include "page_events.h"

#include <mutex>

#include "util/json.h"

namespace zvr {

namespace {
std::mutex g_mutex;
std::shared_ptr<PageEventSink> g_sink;
}  // namespace

void PageEventSink::emit(const std::string& event, const nlohmann::json& payload) {
  emit_json(event, json::write_sorted(payload));
}

void set_page_event_sink(std::shared_ptr<PageEventSink> sink) {
  std::lock_guard g(g_mutex);
  g_sink = std::move(sink);
}

std::shared_ptr<PageEventSink> page_event_sink() {
  std::lock_guard g(g_mutex);
  return g_sink;
}

void emit_page_event(const std::string& event, const nlohmann::json& payload) {
  // Holding a copy keeps a sink that is replaced at the same moment alive until this emit returns.
  if (auto sink = page_event_sink()) sink->emit(event, payload);
}

void emit_page_event_json(const std::string& event, std::string payload_json) {
  if (auto sink = page_event_sink()) sink->emit_json(event, std::move(payload_json));
}

}  // namespace zvr
