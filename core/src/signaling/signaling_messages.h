// The signaling protocol as the native client speaks it: the strict reader of received frames and
// the encoders of the messages the native side builds itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core_error.h"
#include "engine.h"

namespace zvr {

// One received signaling message, tagged by its "type". Fields mirror the JSON keys; an optional
// field is absent when its key is missing or null.
struct IncomingMessage {
  // The kinds that become engine events share their payload types with the events.
  using Offer = engine_event::Offer;
  using Answer = engine_event::Answer;
  using Ice = engine_event::Ice;
  struct Error {
    std::string message;
  };
  struct Pong {};
  using CustomRequestLogs = engine_event::CustomRequestLogs;
  using LoginRequired = engine_event::LoginRequired;
  using LoginInput = engine_event::LoginInput;
  using LoginResult = engine_event::LoginResult;

  using Variant = std::variant<Offer, Answer, Ice, Error, Pong, CustomRequestLogs, LoginRequired, LoginInput,
                               LoginResult>;
  Variant value;

  // Reads one text frame. Strict: the text must be a JSON object whose "type" (at any position)
  // is one of the nine tags above; required fields present, non-null and of the right JSON type;
  // no known key given twice. Keys the variant does not know are ignored. The error names the
  // first problem (not meant for the page; the client drops such frames silently).
  static Result<IncomingMessage> read(std::string_view text);

  // The engine event the message becomes; nullopt for Pong. Error becomes ServerError (the client
  // publishes its log line first).
  std::optional<EngineEvent> to_event() const;
};

// The relay's refusal of a login that it will take later ("Login refused: ..., try again in N s"):
// N, the seconds it names; nullopt for any other text (or a number past a day).
std::optional<long long> login_retry_seconds(std::string_view error_message);

// Encoders: compact JSON, keys in ascending byte order, an absent optional written as null.
// Invalid UTF-8 in a value becomes U+FFFD rather than failing.
// `device_key` (when not empty) proves to the relay that this device owns the ID; it sits between
// "id" and "type".
std::string encode_login(std::string_view device_id, std::string_view device_key = {});
std::string encode_ping();
std::string encode_ice(std::string_view candidate, std::string_view target);
std::string encode_login_result(std::string_view target, bool success, std::string_view message,
                                const std::optional<std::string>& session_id);

}  // namespace zvr
