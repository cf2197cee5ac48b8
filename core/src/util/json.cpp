#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zvr::json {

namespace {

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Refusal of a text nested deeper than kMaxDepth; thrown from the parser's callback to stop it at
// once, before the rest of the text is read.
struct TooDeep {};

// Follows the parse events and records duplicate keys. Only containers down to
// kDuplicateCheckTokens keep a frame (pointer, keys seen); below that only the depth is counted,
// so each event costs O(1) besides the key-set lookup of a shallow object, whatever the nesting.
class DuplicateTracker {
 public:
  explicit DuplicateTracker(std::set<std::string>& out) : out_(out) {}

  bool on(nlohmann::json::parse_event_t ev, const Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start: enter(false); break;
      case E::array_start: enter(true); break;
      case E::key:
        if (untracked_ == 0) {
          Frame& f = stack_.back();
          f.key = parsed.get<std::string>();
          if (!f.keys.insert(f.key).second) out_.insert(f.pointer + "/" + escape_pointer_token(f.key));
        }
        break;
      case E::object_end:
      case E::array_end:
        if (untracked_ > 0) {
          --untracked_;
        } else {
          stack_.pop_back();
        }
        after_value();
        break;
      case E::value: after_value(); break;
    }
    return true;
  }

 private:
  struct Frame {
    bool is_array;
    size_t index = 0;
    std::string pointer;
    std::string key;
    std::set<std::string> keys;
  };

  void enter(bool is_array) {
    if (stack_.size() + untracked_ >= kMaxDepth) throw TooDeep{};
    // A container's pointer has as many tokens as there are containers around it.
    if (untracked_ > 0 || stack_.size() > kDuplicateCheckTokens) {
      ++untracked_;
      return;
    }
    std::string ptr;
    if (!stack_.empty()) {
      const Frame& p = stack_.back();
      ptr = p.pointer + "/" + (p.is_array ? std::to_string(p.index) : escape_pointer_token(p.key));
    }
    stack_.push_back(Frame{is_array, 0, std::move(ptr), {}, {}});
  }
  void after_value() {
    if (untracked_ == 0 && !stack_.empty() && stack_.back().is_array) ++stack_.back().index;
  }

  std::set<std::string>& out_;
  std::vector<Frame> stack_;
  size_t untracked_ = 0;  // open containers below the tracked depth
};

size_t pointer_tokens(std::string_view pointer) {
  return static_cast<size_t>(std::count(pointer.begin(), pointer.end(), '/'));
}

std::string number_text(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
      return std::to_string(static_cast<long long>(d)) + ".0";
    }
    return v.dump();
  }
  return v.dump();
}

}  // namespace

std::optional<Document> parse(std::string_view text, std::string* error) {
  Document doc;
  DuplicateTracker tracker(doc.duplicates);
  try {
    doc.value = Json::parse(
        text.begin(), text.end(),
        [&](int, nlohmann::json::parse_event_t ev, Json& parsed) { return tracker.on(ev, parsed); });
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  } catch (const TooDeep&) {
    if (error) *error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return std::nullopt;
  }
  return doc;
}

Document from_value(Json value) { return Document{std::move(value), {}}; }

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + number_text(v) + "`";
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string write_sorted(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ObjectReader::ObjectReader(const Document& doc, std::string pointer)
    : doc_(doc), pointer_(std::move(pointer)) {
  if (pointer_tokens(pointer_) > kDuplicateCheckTokens) {
    too_deep_ = true;  // its duplicates were not recorded: every read fails
    return;
  }
  try {
    const Json& at = pointer_.empty() ? doc_.value : doc_.value.at(Json::json_pointer(pointer_));
    if (at.is_object()) obj_ = &at;
  } catch (const nlohmann::json::exception&) {
  }
}

void ObjectReader::fail(std::string_view key, std::string message) {
  if (failed_) return;
  failed_ = true;
  error_key_ = key;
  error_ = std::move(message);
}

std::string ObjectReader::pointer_of(std::string_view key) const {
  return pointer_ + "/" + escape_pointer_token(key);
}

const Json* ObjectReader::lookup(std::string_view key, bool required) {
  if (failed_) return nullptr;
  if (!obj_) {
    fail(key, too_deep_ ? "nested too deep to read" : "invalid type: expected a map");
    return nullptr;
  }
  if (doc_.duplicates.count(pointer_of(key))) {
    fail(key, "duplicate field `" + std::string(key) + "`");
    return nullptr;
  }
  auto it = obj_->find(key);
  if (it == obj_->end()) {
    if (required) fail(key, "missing field `" + std::string(key) + "`");
    return nullptr;
  }
  return &*it;
}

const Json* ObjectReader::raw(std::string_view key) { return lookup(key, false); }

namespace {

std::optional<std::string> get_text(const Json& v, std::string* why) {
  if (v.is_string()) return v.get<std::string>();
  *why = "invalid type: " + describe_unexpected(v) + ", expected a string";
  return std::nullopt;
}
std::optional<bool> get_bool(const Json& v, std::string* why) {
  if (v.is_boolean()) return v.get<bool>();
  *why = "invalid type: " + describe_unexpected(v) + ", expected a boolean";
  return std::nullopt;
}
template <class U>
std::optional<U> get_unsigned(const Json& v, std::string* why, const char* name) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    *why = "invalid value: integer `" + v.dump() + "`, expected " + name;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    *why = "invalid value: integer `" + v.dump() + "`, expected " + name;
    return std::nullopt;
  }
  *why = "invalid type: " + describe_unexpected(v) + ", expected " + name;
  return std::nullopt;
}
std::optional<uint32_t> get_u32(const Json& v, std::string* why) { return get_unsigned<uint32_t>(v, why, "u32"); }
std::optional<uint64_t> get_u64(const Json& v, std::string* why) { return get_unsigned<uint64_t>(v, why, "u64"); }
// A float type holds a number only when it is finite and within the type's range; converting a
// larger one (1e300 to float) is undefined.
template <class F>
std::optional<F> get_float(const Json& v, std::string* why, const char* name) {
  if (!v.is_number()) {
    *why = "invalid type: " + describe_unexpected(v) + ", expected " + name;
    return std::nullopt;
  }
  double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max())) {
    *why = "invalid value: " + describe_unexpected(v) + ", expected " + name;
    return std::nullopt;
  }
  return static_cast<F>(d);
}
std::optional<double> get_f64(const Json& v, std::string* why) { return get_float<double>(v, why, "f64"); }
std::optional<float> get_f32(const Json& v, std::string* why) { return get_float<float>(v, why, "f32"); }

}  // namespace

#define ZVR_REQUIRED(NAME, T, GETTER, EXPECTED)                                           \
  std::optional<T> ObjectReader::NAME(std::string_view key) {                             \
    if (failed_) return std::nullopt;                                                     \
    if (obj_) {                                                                           \
      auto it = obj_->find(key);                                                          \
      if (it != obj_->end() && it->is_null() && !doc_.duplicates.count(pointer_of(key))) { \
        fail(key, "invalid type: null, expected " EXPECTED);                              \
        return std::nullopt;                                                              \
      }                                                                                   \
    }                                                                                     \
    const Json* v = lookup(key, true);                                                    \
    if (!v) return std::nullopt;                                                          \
    std::string why;                                                                      \
    auto out = GETTER(*v, &why);                                                          \
    if (!out) fail(key, why);                                                             \
    return out;                                                                           \
  }

ZVR_REQUIRED(text, std::string, get_text, "a string")
ZVR_REQUIRED(boolean, bool, get_bool, "a boolean")
ZVR_REQUIRED(u32, uint32_t, get_u32, "u32")
ZVR_REQUIRED(u64, uint64_t, get_u64, "u64")
ZVR_REQUIRED(f32, float, get_f32, "f32")
ZVR_REQUIRED(f64, double, get_f64, "f64")
#undef ZVR_REQUIRED

#define ZVR_OPTIONAL(NAME, T, GETTER)                                        \
  std::optional<std::optional<T>> ObjectReader::NAME(std::string_view key) { \
    if (failed_) return std::nullopt;                                        \
    const Json* v = lookup(key, false);                                      \
    if (failed_) return std::nullopt;                                        \
    if (!v || v->is_null()) return std::optional<std::optional<T>>(std::in_place); \
    std::string why;                                                         \
    auto out = GETTER(*v, &why);                                             \
    if (!out) {                                                              \
      fail(key, why);                                                        \
      return std::nullopt;                                                   \
    }                                                                        \
    return std::optional<T>{std::move(*out)};                                \
  }

ZVR_OPTIONAL(optional_text, std::string, get_text)
ZVR_OPTIONAL(optional_boolean, bool, get_bool)
ZVR_OPTIONAL(optional_u32, uint32_t, get_u32)
#undef ZVR_OPTIONAL

}  // namespace zvr::json
