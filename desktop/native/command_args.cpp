#include "command_args.h"

#include <cstring>
#include <unordered_set>

namespace zvr::desktop {

namespace {

constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  size_t pos = 0;
  std::string error;

  void ws() {
    while (pos < t_.size() && is_ws(t_[pos])) ++pos;
  }
  bool at_end() const { return pos >= t_.size(); }
  char peek() const { return pos < t_.size() ? t_[pos] : '\0'; }

  bool fail(const std::string& what) {
    if (error.empty()) error = what + " at offset " + std::to_string(pos);
    return false;
  }

  bool skip_string() {
    if (peek() != '"') return fail("expected a string");
    ++pos;
    while (pos < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        ++pos;
        if (pos >= t_.size()) break;
        char e = t_[pos];
        if (e == 'u') {
          if (pos + 4 >= t_.size()) break;
          for (int i = 1; i <= 4; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(t_[pos + i]))) return fail("invalid escape");
          }
          pos += 5;
          continue;
        }
        if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return fail("invalid escape");
      }
      ++pos;
    }
    return fail("EOF while parsing a string");
  }

  bool skip_literal(std::string_view word) {
    if (t_.substr(pos, word.size()) != word) return fail("expected value");
    pos += word.size();
    return true;
  }

  bool skip_number() {
    size_t start = pos;
    while (pos < t_.size() && std::strchr("+-.eE0123456789", t_[pos]) && t_[pos] != '\0') ++pos;
    if (pos == start) return fail("expected value");
    return true;
  }

  bool skip_value(int depth = 0) {
    ws();
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    switch (peek()) {
      case '"': return skip_string();
      case 't': return skip_literal("true");
      case 'f': return skip_literal("false");
      case 'n': return skip_literal("null");
      case '[':
      case '{': {
        bool object = peek() == '{';
        char close = object ? '}' : ']';
        ++pos;
        ws();
        if (peek() == close) {
          ++pos;
          return true;
        }
        for (;;) {
          if (object) {
            ws();
            if (!skip_string()) return false;
            ws();
            if (peek() != ':') return fail("expected `:`");
            ++pos;
          }
          if (!skip_value(depth + 1)) return false;
          ws();
          if (peek() == ',') {
            ++pos;
            continue;
          }
          if (peek() == close) {
            ++pos;
            return true;
          }
          return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
      }
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return skip_number();
        return fail(at_end() ? "EOF while parsing a value" : "expected value");
    }
  }

 private:
  std::string_view t_;
};

std::string describe_token(std::string_view token) {
  // A container is named by its first character: reading a large one just to name it would cost
  // a tree of it.
  if (!token.empty() && token.front() == '{') return "map";
  if (!token.empty() && token.front() == '[') return "sequence";
  auto v = json::parse(token);
  if (!v) return "value";
  return json::describe_unexpected(v->value);
}

}  // namespace

std::optional<ArgumentLayout> scan_arguments(std::string_view text, std::string* error) {
  Scanner s(text);
  ArgumentLayout out;
  std::unordered_set<std::string> seen;  // keys so far: a repeat is found in constant time
  s.ws();
  if (s.peek() != '{') {
    *error = "invalid type: expected a map";
    return std::nullopt;
  }
  ++s.pos;
  s.ws();
  if (s.peek() == '}') {
    ++s.pos;
  } else {
    for (;;) {
      s.ws();
      size_t kb = s.pos;
      if (!s.skip_string()) break;
      std::string_view raw_key = text.substr(kb, s.pos - kb);
      auto key = json::parse(raw_key);
      if (!key || !key->value.is_string()) {
        s.fail("invalid key");
        break;
      }
      s.ws();
      if (s.peek() != ':') {
        s.fail("expected `:`");
        break;
      }
      ++s.pos;
      s.ws();
      size_t vb = s.pos;
      if (!s.skip_value(1)) break;
      // Each entry is kept with its key: as many as a tree of the arguments may hold, no more.
      if (out.entries.size() >= json::kMaxValues) {
        s.fail("more than " + std::to_string(json::kMaxValues) + " values");
        break;
      }
      std::string k = key->value.get<std::string>();
      if (!seen.insert(k).second) out.duplicates.insert(k);
      out.entries.push_back({std::move(k), raw_key, text.substr(vb, s.pos - vb)});
      s.ws();
      if (s.peek() == ',') {
        ++s.pos;
        continue;
      }
      if (s.peek() == '}') {
        ++s.pos;
        break;
      }
      s.fail("expected `,` or `}`");
      break;
    }
  }
  if (s.error.empty()) {
    s.ws();
    if (!s.at_end()) s.fail("trailing characters");
  }
  if (!s.error.empty()) {
    *error = s.error;
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> decode_byte_list(std::string_view v, std::string* error) {
  size_t n = v.size();
  size_t i = 0;
  auto ws = [&] {
    while (i < n && is_ws(v[i])) ++i;
  };
  ws();
  if (i >= n || v[i] != '[') {
    *error = "invalid type: " + describe_token(v) + ", expected a sequence";
    return std::nullopt;
  }
  size_t open = i + 1;

  // First pass validates and counts, so that the result is allocated once at its exact size.
  size_t count = 0;
  i = open;
  ws();
  if (i < n && v[i] == ']') {
    ++i;
  } else {
    for (;;) {
      ws();
      size_t start = i;
      if (i < n && v[i] >= '0' && v[i] <= '9') {
        unsigned value = 0;
        bool big = false;
        if (v[i] == '0' && i + 1 < n && v[i + 1] >= '0' && v[i + 1] <= '9') {
          *error = "invalid number at offset " + std::to_string(i);
          return std::nullopt;
        }
        while (i < n && v[i] >= '0' && v[i] <= '9') {
          if (!big) {
            value = value * 10 + static_cast<unsigned>(v[i] - '0');
            if (value > 255) big = true;
          }
          ++i;
        }
        if (i < n && (v[i] == '.' || v[i] == 'e' || v[i] == 'E')) {
          Scanner s(v.substr(start));
          if (!s.skip_number()) return std::nullopt;
          *error = "invalid type: " + describe_token(v.substr(start, s.pos)) + ", expected u8";
          return std::nullopt;
        }
        if (big) {
          *error = "invalid value: integer `" + std::string(v.substr(start, i - start)) + "`, expected u8";
          return std::nullopt;
        }
      } else {
        Scanner s(v.substr(start));
        if (!s.skip_value(1)) {
          *error = s.error;
          return std::nullopt;
        }
        std::string_view token = v.substr(start, s.pos);
        auto parsed = json::parse(token);
        if (parsed && parsed->value.is_number_integer()) {
          *error = "invalid value: integer `" + parsed->value.dump() + "`, expected u8";
        } else {
          *error = "invalid type: " + describe_token(token) + ", expected u8";
        }
        return std::nullopt;
      }
      ++count;
      ws();
      if (i < n && v[i] == ',') {
        ++i;
        continue;
      }
      if (i < n && v[i] == ']') {
        ++i;
        break;
      }
      *error = "expected `,` or `]` at offset " + std::to_string(i);
      return std::nullopt;
    }
  }
  ws();
  if (i != n) {
    *error = "trailing characters at offset " + std::to_string(i);
    return std::nullopt;
  }

  std::vector<uint8_t> out(count);
  i = open;
  for (size_t k = 0; k < count; ++k) {
    while (v[i] < '0' || v[i] > '9') ++i;
    unsigned value = 0;
    while (v[i] >= '0' && v[i] <= '9') value = value * 10 + static_cast<unsigned>(v[i++] - '0');
    out[k] = static_cast<uint8_t>(value);
  }
  return out;
}

Arguments::Arguments(std::string command, std::string_view text, std::initializer_list<std::string_view> byte_keys)
    : command_(std::move(command)), text_(text) {
  layout_ = scan_arguments(text, &scan_error_);
  if (!layout_) return;
  // Everything but the byte lists goes into a small tree for the ordinary readers.
  std::string rest = "{";
  for (const auto& e : layout_->entries) {
    bool is_bytes = false;
    for (auto b : byte_keys) is_bytes = is_bytes || (!b.empty() && e.key == b);
    if (is_bytes) continue;
    if (rest.size() > 1) rest += ',';
    rest.append(e.raw_key).append(":").append(e.value);
  }
  rest += "}";
  auto doc = json::parse(rest, &scan_error_);
  if (!doc) {
    layout_.reset();
    return;
  }
  doc_ = std::move(*doc);
  reader_.emplace(doc_);
}

void Arguments::fail(std::string_view key, std::string reason) {
  if (!ok()) return;
  error_key_ = key;
  error_reason_ = std::move(reason);
}

bool Arguments::usable(std::string_view key) {
  if (!ok()) return false;
  if (!layout_) {
    fail(key, scan_error_);
    return false;
  }
  return true;
}

std::string Arguments::error() const {
  std::string key = error_key_, reason = error_reason_;
  if (key.empty() && reader_ && !reader_->ok()) {
    key = reader_->error_key();
    reason = reader_->error();
  }
  return "invalid args `" + key + "` for command `" + command_ + "`: " + reason;
}

std::optional<std::string> Arguments::text(std::string_view key) {
  return usable(key) ? reader_->text(key) : std::nullopt;
}
std::optional<bool> Arguments::boolean(std::string_view key) {
  return usable(key) ? reader_->boolean(key) : std::nullopt;
}
std::optional<uint32_t> Arguments::u32(std::string_view key) {
  return usable(key) ? reader_->u32(key) : std::nullopt;
}
std::optional<uint64_t> Arguments::u64(std::string_view key) {
  return usable(key) ? reader_->u64(key) : std::nullopt;
}
std::optional<float> Arguments::f32(std::string_view key) {
  return usable(key) ? reader_->f32(key) : std::nullopt;
}
std::optional<std::optional<std::string>> Arguments::optional_text(std::string_view key) {
  if (!usable(key)) return std::nullopt;
  return reader_->optional_text(key);
}

std::optional<std::optional<std::vector<TurnServerConfig>>> Arguments::turn_servers(std::string_view key) {
  if (!usable(key)) return std::nullopt;
  return read_turn_servers(doc_, *reader_, key);
}

std::optional<std::vector<uint8_t>> Arguments::bytes(std::string_view key) {
  if (!usable(key)) return std::nullopt;
  if (layout_->duplicates.count(std::string(key))) {
    fail(key, "duplicate field `" + std::string(key) + "`");
    return std::nullopt;
  }
  for (const auto& e : layout_->entries) {
    if (e.key != key) continue;
    std::string why;
    auto out = decode_byte_list(e.value, &why);
    if (!out) {
      if (e.value == "null") why = "invalid type: null, expected a sequence";
      fail(key, why);
    }
    return out;
  }
  fail(key, "missing field `" + std::string(key) + "`");
  return std::nullopt;
}

}  // namespace zvr::desktop
