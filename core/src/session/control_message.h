// The JSON control messages of a session's data channels ("system-control", "clipboard"): one
// object named by "type" per message, as text or binary. Decoding is bounded like every reader of
// outside JSON: at most one data-channel message long and json::kMaxDepth deep, so a hostile
// message costs little and its values can be copied and written back without deep recursion.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "webrtc/data_channel.h"

namespace zvr {

struct ControlMessage {
  std::string type;
  nlohmann::json body;
};

// nullopt for invalid UTF-8, bad or too deep JSON, a text longer than a data-channel message, or
// a missing or non-text "type"; such messages are dropped without a log line.
std::optional<ControlMessage> decode_control_message(std::string_view bytes);
std::optional<ControlMessage> decode_control_message(const RTCDataChannel::Message& message);

// The answer to an "input_ping": {"sentAt":<the ping's value, null when missing>,"type":"input_pong"}.
std::string input_pong_text(const ControlMessage& ping);

}  // namespace zvr
