#include <nlohmann/json.hpp>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "relay.h"

namespace zvr::relay {

namespace {

using Json = nlohmann::json;

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// Hashes of keys compared in constant time.
bool keys_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Validates the whole text (the parser keeps its own stack, so depth costs no native stack) and
// picks up the top-level texts the relay routes by.
class EnvelopeReader final : public nlohmann::json_sax<Json> {
 public:
  explicit EnvelopeReader(Envelope& out) : out_(out) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& s) override { return scalar(&s); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ == 0 ? false : open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    slot_ = nullptr;
    present_ = nullptr;
    if (k == "type") slot_ = &out_.type, present_ = &has_type_;
    else if (k == "target") slot_ = &out_.target, present_ = &out_.has_target;
    else if (k == "id") slot_ = &out_.id, present_ = &out_.has_id;
    else if (k == "key") slot_ = &out_.key, present_ = &out_.has_key;
    if (present_) {
      if (*present_) return false;  // named twice: sender and receiver could read it differently
      *present_ = true;
    }
    return true;
  }

 private:
  bool scalar(string_t* text) {
    if (depth_ == 0) return false;  // the message must be an object
    if (depth_ == 1 && slot_ && text) *slot_ = std::move(*text);
    if (depth_ == 1) slot_ = nullptr;
    return true;
  }
  bool open() {
    if (depth_ == 1) slot_ = nullptr;  // a container where a text was expected
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  Envelope& out_;
  int depth_ = 0;
  std::optional<std::string>* slot_ = nullptr;
  bool* present_ = nullptr;
  bool has_type_ = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts at text[i] (a quote). The text is valid JSON.
size_t skip_string(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// Index just past the value that starts at text[i]. The text is valid JSON.
size_t skip_value(std::string_view text, size_t i) {
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
  return i;
}

bool names_source(std::string_view quoted_key) {
  if (quoted_key.find('\\') == std::string_view::npos) return quoted_key == "\"source\"";
  // Escapes spell the same key in other bytes: decode as the receiver will.
  Json key = Json::parse(quoted_key, nullptr, false);
  return key.is_string() && key.get_ref<const std::string&>() == "source";
}

// Spans of the top-level members of a valid JSON object, leaving out those named "source".
std::vector<std::pair<size_t, size_t>> member_spans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = 0;
  while (i < text.size() && text[i] != '{') ++i;
  ++i;
  for (;;) {
    while (i < text.size() && (is_space(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] != '"') break;  // '}'
    size_t start = i;
    size_t key_end = skip_string(text, i);
    i = key_end;
    while (i < text.size() && (is_space(text[i]) || text[i] == ':')) ++i;
    i = skip_value(text, i);
    if (!names_source(text.substr(start, key_end - start))) spans.emplace_back(start, i);
  }
  return spans;
}

}  // namespace

bool valid_key(std::string_view key) {
  if (key.size() < 32 || key.size() > 128) return false;
  for (unsigned char c : key)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

std::string key_hash(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string error_message(std::string_view text) {
  return dump(Json{{"type", "error"}, {"message", std::string(text)}});
}

std::optional<Envelope> read_envelope(std::string_view text) {
  Envelope env;
  EnvelopeReader reader(env);
  if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  env.members = member_spans(text);
  return env;
}

std::string with_source(std::string_view text, const Envelope& envelope, std::string_view source) {
  std::string out;
  size_t size = 16 + source.size();
  for (auto [b, e] : envelope.members) size += e - b + 1;
  out.reserve(size);
  out += '{';
  for (auto [b, e] : envelope.members) {
    out.append(text.substr(b, e - b));
    out += ',';
  }
  // IDs are checked at login: letters, digits, '-' and '_' need no escaping.
  out += "\"source\":\"";
  out.append(source);
  out += "\"}";
  return out;
}

std::vector<std::pair<std::string, double>> budget_prefixes(const boost::asio::ip::address& a) {
  if (a.is_v4()) return {{a.to_string(), 1}};
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return {{boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string(), 1}};
  std::vector<std::pair<std::string, double>> out;
  for (auto [bits, scale] : {std::pair{64, 1.0}, {56, 2.0}, {48, 4.0}}) {
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + bits / 8, bytes.end(), 0);
    out.emplace_back(boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(bits), scale);
  }
  return out;
}

Registry::Answer Registry::login(const std::shared_ptr<Peer>& peer, const std::string& id,
                                 const std::string& key_hash) {
  if (key_hash.empty() && limits_.require_key) return {Login::KeyRequired};
  const auto owner = bindings_.owner(id);
  if (owner.kind == Bindings::Kind::Key && (key_hash.empty() || !keys_equal(owner.hash, key_hash))) return {Login::Bound};
  // An ID its owner used without a key is no key's to take, --require-key or not: controllers that
  // know the ID would hand the first key to show up their passwords.
  if (owner.kind == Bindings::Kind::Keyless && !key_hash.empty()) return {Login::Bound};
  auto holder = find(id);
  if (holder && holder != peer) {
    if (holder->answering()) {
      // If the holder has silently gone, this ping finds out and frees the ID for a retry.
      holder->probe();
      return {Login::InUse};
    }
    // Only the holder's own device may take over from it before its ping times out.
    if (!keys_equal(holder->key_hash, key_hash)) return {Login::InUse};
  }
  const bool has_entry = owner.kind == (key_hash.empty() ? Bindings::Kind::Keyless : Bindings::Kind::Key);
  if (has_entry) {
    bindings_.touch(id);
  } else {
    // A login is served with its entry or not at all: an ID served unbound would be the next key's
    // to take while its owner is away. Beyond the budget the owner waits, it never loses the ID.
    if (double wait = new_id_wait(*peer); wait > 0)
      return {Login::Deferred, std::max<long long>(1, static_cast<long long>(std::ceil(wait)))};
    const bool added = key_hash.empty() ? bindings_.mark_keyless(id) : bindings_.bind(id, key_hash);
    if (!added) return {Login::Deferred, bindings_.seconds_until_room(), true};
    take_new_id(*peer);
  }
  if (holder && holder != peer) {
    holder->id.clear();
    peers_.erase(id);
    holder->drop();
  }
  if (peer->id != id) logout(*peer);
  peers_[id] = peer;
  peer->id = id;
  peer->key_hash = key_hash;
  return {Login::Accepted};
}

void Registry::refill(Bucket& b, std::chrono::steady_clock::time_point now) const {
  const double minutes = std::chrono::duration<double>(now - b.at).count() / 60;
  b.tokens = std::min(new_id_burst() * b.scale, b.tokens + minutes * limits_.new_ids_per_minute * b.scale);
  b.at = now;
}

Registry::Bucket& Registry::bucket(const std::string& prefix, double scale) {
  const auto now = std::chrono::steady_clock::now();
  if (addresses_.size() >= addresses_pruned_at_) {
    // A prefix whose budget has grown back whole needs no entry.
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      refill(it->second, now);
      it = it->second.tokens >= new_id_burst() * it->second.scale ? addresses_.erase(it) : std::next(it);
    }
    addresses_pruned_at_ = std::max<size_t>(1024, 2 * addresses_.size());
  }
  Bucket& b = addresses_.try_emplace(prefix, Bucket{new_id_burst() * scale, scale, now}).first->second;
  refill(b, now);
  return b;
}

double Registry::new_id_wait(const Peer& peer) {
  static const std::vector<std::pair<std::string, double>> kUnknown = {{"", 1}};
  double wait = 0;
  for (const auto& [prefix, scale] : peer.budgets.empty() ? kUnknown : peer.budgets) {
    const Bucket& b = bucket(prefix, scale);
    if (b.tokens < 1) wait = std::max(wait, (1 - b.tokens) * 60 / (limits_.new_ids_per_minute * scale));
  }
  return wait;
}

void Registry::take_new_id(const Peer& peer) {
  static const std::vector<std::pair<std::string, double>> kUnknown = {{"", 1}};
  for (const auto& [prefix, scale] : peer.budgets.empty() ? kUnknown : peer.budgets) bucket(prefix, scale).tokens -= 1;
}

void Registry::logout(Peer& peer) {
  if (peer.id.empty()) return;
  auto it = peers_.find(peer.id);
  if (it != peers_.end()) {
    auto current = it->second.lock();
    if (!current || current.get() == &peer) peers_.erase(it);
  }
  bindings_.touch(peer.id);
  peer.id.clear();
}

void Registry::save_bindings() {
  for (const auto& [id, weak] : peers_)
    if (weak.lock()) bindings_.touch(id);
  bindings_.start_compaction();
}

std::shared_ptr<Peer> Registry::find(const std::string& id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.lock();
}

namespace {

// Whether the text can be one JSON object at all, judged without parsing it: a frame that cannot
// is refused at the cost of a glance.
bool looks_like_object(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return e - b >= 2 && text[b] == '{' && text[e - 1] == '}';
}

}  // namespace

double handle_text(Registry& registry, const std::shared_ptr<Peer>& peer, std::string_view text) {
  auto refuse = [&](std::string_view why) {
    peer->deliver(error_message(why));
    return 1.0;
  };
  if (!looks_like_object(text)) return refuse(kInvalidMessage);
  auto env = read_envelope(text);
  if (!env || !env->type) return refuse(kInvalidMessage);
  const std::string& t = *env->type;

  if (t == "ping") {
    peer->deliver(dump(Json{{"type", "pong"}}));
    return 0;
  }
  if (t == "login") {
    if (!env->id || !valid_id(*env->id) || (env->has_key && (!env->key || !valid_key(*env->key))))
      return refuse(kInvalidLogin);
    auto answer = registry.login(peer, *env->id, env->key ? key_hash(*env->key) : std::string());
    std::string why;
    switch (answer.result) {
      case Registry::Login::Accepted:
        return 0;
      case Registry::Login::Bound:
        why = kIdBound;
        break;
      case Registry::Login::KeyRequired:
        why = kKeyRequired;
        break;
      case Registry::Login::InUse:
        why = kIdInUse;
        break;
      case Registry::Login::Deferred:
        why = std::string(answer.table_full ? kTableFullDeferred : kNewIdsDeferred) +
              std::to_string(answer.retry_seconds) + " s";
        break;
    }
    peer->deliver(error_message(why));
    peer->close_after_flush();
    return 1;
  }
  if (peer->id.empty()) return refuse(kNotLoggedIn);
  if (!env->target) return refuse(kMissingTarget);
  auto receiver = registry.find(*env->target);
  // The sender's own ID, whatever it wrote: nobody can speak for another participant.
  auto result = receiver ? receiver->deliver(with_source(text, *env, peer->id), peer) : Delivery::Gone;
  if (result == Delivery::Busy) return refuse(kTargetBusy);
  if (result == Delivery::Queued) return 0;
  peer->deliver(error_message(kTargetOffline));
  return kOfflineCost;
}

}  // namespace zvr::relay
