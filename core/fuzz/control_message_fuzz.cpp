// Any bytes as one data-channel control message: decoding must refuse or accept without crashing
// or deep recursion, and an accepted input_ping must be answered with a pong that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/control_message.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = zvr::decode_control_message(bytes);
  if (!message) return 0;
  (void)zvr::json::write_sorted(message->body);
  if (message->type == "input_ping") {
    auto pong = zvr::json::parse(zvr::input_pong_text(*message));
    if (!pong || !pong->value.is_object() || pong->value["type"] != "input_pong") std::abort();
  }
  return 0;
}
