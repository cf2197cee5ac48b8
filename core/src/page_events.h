// Named events for the web page. Core code that has something to tell the page (session state,
// video status, local ICE candidates) emits here; the desktop program installs the sink that
// delivers to the page. Without a sink (tests, early start) events are dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace zvr {

class PageEventSink {
 public:
  virtual ~PageEventSink() = default;
  // `payload_json` is the payload's JSON text, delivered as written. Thread-safe and
  // non-blocking; events reach the page in the order of the calls.
  virtual void emit_json(const std::string& event, std::string payload_json) = 0;
  // The payload written with its object keys in ascending order.
  void emit(const std::string& event, const nlohmann::json& payload);
};

// Installed once by the program at start; null until then.
void set_page_event_sink(std::shared_ptr<PageEventSink> sink);
std::shared_ptr<PageEventSink> page_event_sink();

// Emit through the installed sink, or drop the event when there is none.
void emit_page_event(const std::string& event, const nlohmann::json& payload);
// For payloads whose key order matters (nlohmann::ordered_json records): pass their dump().
void emit_page_event_json(const std::string& event, std::string payload_json);

}  // namespace zvr
