/*
 * Reads received signaling frames into IncomingMessage and builds the frames the native client
 * sends itself. read() parses the text once, takes the "type" tag, then fills the matching struct
 * field by field through one ObjectReader. The req/opt helpers never stop on a failure, so
 * finish() checks the reader once at the end and reports its first error. to_event() maps a parsed
 * message to an engine event, and the encoders build JSON values and write them with sorted keys.
 */
#include "signaling/signaling_messages.h"

#include "util/json.h"

namespace zvr {

namespace {

using json::ObjectReader;

// Every read failure is reported as a network error carrying the reason text.
Result<IncomingMessage> failure(std::string why) { return CoreError::network(std::move(why)); }

// Called last for each tag, so a failure at any earlier field wins over the message built so far.
template <class V>
Result<IncomingMessage> finish(ObjectReader& r, V v) {
  if (!r.ok()) return failure(r.error());
  return IncomingMessage{std::move(v)};
}

// Required text / optional text that leave an empty value behind after a failure; the reader
// keeps the first failure, so finish() reports it.
std::string req(ObjectReader& r, std::string_view key) { return r.text(key).value_or(std::string()); }
std::optional<std::string> opt(ObjectReader& r, std::string_view key) {
  return r.optional_text(key).value_or(std::nullopt);
}

}  // namespace

Result<IncomingMessage> IncomingMessage::read(std::string_view text) {
  std::string syntax;
  auto doc = json::parse(text, &syntax, json::kMaxMessageValues);
  if (!doc) return failure(syntax);
  if (!doc->value.is_object()) return failure("invalid type: " + json::describe_unexpected(doc->value) +
                                              ", expected internally tagged enum IncomingMessage");
  ObjectReader r(*doc);
  // The tag is read before any other field, so a missing or non-text type fails before any branch
  // is chosen.
  auto tag = r.text("type");
  if (!tag) {
    // "missing field `type`" reads better than the generic wording for a missing tag.
    return failure(r.error());
  }
  const std::string& t = *tag;
  if (t == "offer") {
    Offer m;
    m.source = req(r, "source");
    m.pin = req(r, "pin");
    m.sdp = req(r, "sdp");
    m.session_id = opt(r, "sessionId");
    return finish(r, std::move(m));
  }
  if (t == "answer") {
    Answer m;
    m.source = req(r, "source");
    m.sdp = req(r, "sdp");
    m.session_id = opt(r, "sessionId");
    return finish(r, std::move(m));
  }
  if (t == "ice") {
    Ice m;
    m.source = req(r, "source");
    m.candidate = req(r, "candidate");
    m.session_id = opt(r, "sessionId");
    return finish(r, std::move(m));
  }
  if (t == "error") {
    Error m;
    m.message = req(r, "message");
    return finish(r, std::move(m));
  }
  if (t == "pong") return finish(r, Pong{});
  if (t == "custom_request_logs") {
    CustomRequestLogs m;
    m.source = req(r, "source");
    m.target = req(r, "target");
    return finish(r, std::move(m));
  }
  if (t == "login_required") {
    LoginRequired m;
    m.source = req(r, "source");
    m.reason = req(r, "reason");
    m.platform = opt(r, "platform");
    return finish(r, std::move(m));
  }
  if (t == "login_input") {
    LoginInput m;
    m.source = req(r, "source");
    m.username = opt(r, "username");
    m.auth_password = req(r, "authPassword");
    m.login_password = req(r, "loginPassword");
    m.session_id = opt(r, "sessionId");
    return finish(r, std::move(m));
  }
  if (t == "login_result") {
    LoginResult m;
    m.source = req(r, "source");
    // A missing or wrongly typed success leaves false here, but the reader still records the
    // failure and finish() returns it.
    m.success = r.boolean("success").value_or(false);
    m.message = req(r, "message");
    m.session_id = opt(r, "sessionId");
    return finish(r, std::move(m));
  }
  // Only a tag that matched none of the nine branches gets here; the text names the tag found and
  // lists the accepted ones.
  return failure("unknown variant " + json::describe_unexpected(doc->value["type"]).substr(7) +
                 ", expected one of `offer`, `answer`, `ice`, `error`, `pong`, `custom_request_logs`, "
                 "`login_required`, `login_input`, `login_result`");
}

// Error becomes a ServerError carrying only its message, and Pong yields nothing. Each other kind
// is already an engine payload type and is wrapped as it is.
std::optional<EngineEvent> IncomingMessage::to_event() const {
  namespace ev = engine_event;
  return std::visit(
      [](const auto& m) -> std::optional<EngineEvent> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Error>) return ev::ServerError{m.message};
        else if constexpr (std::is_same_v<M, Pong>) return std::nullopt;
        else return EngineEvent{m};
      },
      value);
}

// Example: "Login refused: taken, try again in 120 s" passes both end checks and loses " s". The
// digits "120" after the last "try again in " then give 120. The six-digit cap keeps n below a
// million, so the loop cannot overflow, and anything over 86400 is rejected.
std::optional<long long> login_retry_seconds(std::string_view text) {
  constexpr std::string_view kPrefix = "Login refused", kRetry = "try again in ", kUnit = " s";
  constexpr long long kDay = 86400;
  if (!text.starts_with(kPrefix) || !text.ends_with(kUnit)) return std::nullopt;
  text.remove_suffix(kUnit.size());
  // rfind takes the last occurrence, so the number read is the one directly before the unit.
  const size_t digits_at = text.rfind(kRetry);
  if (digits_at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(digits_at + kRetry.size());
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  long long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kDay) return std::nullopt;
  return n;
}

namespace {
// Writes an absent optional as JSON null rather than leaving the key out.
json::Json text_or_null(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }
}  // namespace

std::string encode_login(std::string_view device_id, std::string_view device_key) {
  json::Json login = {{"type", "login"}, {"id", std::string(device_id)}};
  // An empty key leaves the "key" field out of the login entirely.
  if (!device_key.empty()) login["key"] = std::string(device_key);
  return json::write_sorted(login);
}

std::string encode_ping() { return json::write_sorted({{"type", "ping"}}); }

std::string encode_ice(std::string_view candidate, std::string_view target) {
  return json::write_sorted({{"type", "ice"}, {"candidate", std::string(candidate)}, {"target", std::string(target)}});
}

std::string encode_login_result(std::string_view target, bool success, std::string_view message,
                                const std::optional<std::string>& session_id) {
  return json::write_sorted({{"type", "login_result"},
                             {"target", std::string(target)},
                             {"success", success},
                             {"message", std::string(message)},
                             {"sessionId", text_or_null(session_id)}});
}

}  // namespace zvr
