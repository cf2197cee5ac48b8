/*
 * Turns a data-channel message, text or binary, into its "type" and its whole JSON body once its
 * size, UTF-8 and value count pass their bounds, and builds the "input_pong" reply to a ping.
 */
#include "session/control_message.h"

#include "util/json.h"
#include "util/utf8.h"

namespace zvr {

std::optional<ControlMessage> decode_control_message(std::string_view bytes) {
  if (bytes.size() > kMaxDataChannelMessage || !util::is_valid_utf8(bytes)) return std::nullopt;
  auto doc = json::parse(bytes, nullptr, json::kMaxMessageValues);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  auto it = doc->value.find("type");
  if (it == doc->value.end() || !it->is_string()) return std::nullopt;
  std::string type = it->get<std::string>();
  return ControlMessage{std::move(type), std::move(doc->value)};
}

std::optional<ControlMessage> decode_control_message(const RTCDataChannel::Message& message) {
  // A binary message's bytes are read exactly as a text message's would be, so both decode alike.
  return decode_control_message(
      message.is_binary ? std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size())
                        : std::string_view(message.text));
}

std::string input_pong_text(const ControlMessage& ping) {
  auto it = ping.body.find("sentAt");
  // "sentAt" goes back unchanged whatever its JSON type, and the keys are written sorted.
  return json::write_sorted({{"sentAt", it != ping.body.end() ? *it : nlohmann::json(nullptr)}, {"type", "input_pong"}});
}

}  // namespace zvr
