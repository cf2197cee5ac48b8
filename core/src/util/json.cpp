/*
 * Turns JSON text into a tree and reads the fields of one object of it under strict rules. parse()
 * drives a Builder over the parser's events; the Builder places each value straight into the
 * Document, refuses excess depth or value count as it goes, and notes each repeated key against
 * the member map it appeared in. Once parsing succeeds, parse() sorts and dedups those notes, so
 * Document::duplicated can binary-search them. ObjectReader locates one object by JSON pointer.
 * Each of its getters checks, in turn, for a repeated key, presence, null, JSON type and range,
 * and only the first failure is kept.
 */
#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace zvr::json {

namespace {

// Escapes one key as a JSON pointer token, one character at a time, so "a/b~c" becomes "a~1b~0c"
// and never splits into two tokens.
std::string escape_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Builds the tree from the parser's events, as nlohmann's own builder does, and notes repeated
// keys on the way: a key is looked up in the object being built (where the parser puts it anyway),
// so every event costs what building the tree costs and nothing grows with where the object sits.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Builder(Document& doc, size_t max_values) : doc_(doc), max_values_(max_values) {}

  // Each value handler returns false only when put() refused the value, and returning false makes
  // the parser stop at once.
  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool v) override { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
  bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The parser sends a key only inside an object, so the innermost open container is that object's
  // map. A repeat reuses the existing member, which is why a key given three times leaves one
  // member and two notes.
  bool key(string_t& k) override {
    Json::object_t& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, added] = members.try_emplace(k);
    if (!added) {
      doc_.add_duplicate(members, k);
      it->second = nullptr;  // the later value replaces the earlier one
    }
    member_ = &it->second;
    return true;
  }

  // Keeps the parser's message for parse() to report; returning false ends parsing without a
  // throw.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
  const std::string& error() const { return error_; }

 private:
  // Counts every value, containers included, before storing it. With max_values 2, "[1,2]" counts
  // the array as 1, the first 1 as 2 and refuses the 2 as 3. Returns where the value now lives, so
  // open() can keep filling it.
  template <class V>
  Json* put(V&& v) {
    if (++values_ > max_values_) {
      too_many_ = true;
      return nullptr;
    }
    // With nothing open, this is the top-level value.
    if (open_.empty()) {
      doc_.value = Json(std::forward<V>(v));
      return &doc_.value;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      // A sibling is appended only after the previous child container has closed, so the pointer
      // returned here stays valid while that child is on the stack.
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  // The check runs before anything is added: with kMaxDepth 64, the 65th container opened inside
  // another is refused.
  bool open(Json empty) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // Only the innermost open container changes: the pointers to the outer ones stay valid.
    Json* added = put(std::move(empty));
    if (!added) return false;
    open_.push_back(added);
    return true;
  }
  bool close() {
    // The parser balances start and end events, so the stack is never empty here.
    open_.pop_back();
    return true;
  }

  Document& doc_;
  // Containers still being filled, outermost first.
  std::vector<Json*> open_;
  // The member slot made by the last key, filled by the next value.
  Json* member_ = nullptr;
  size_t max_values_;
  size_t values_ = 0;
  bool too_deep_ = false;
  bool too_many_ = false;
  std::string error_;
};

// For error text, a whole-valued float is shown with a trailing ".0", so 3.0 reads as "3.0" and is
// not mistaken for the integer 3. Below 1e16 the cast to long long is exact.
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

std::optional<Document> parse(std::string_view text, std::string* error, size_t max_values) {
  Document doc;
  Builder builder(doc, max_values);
  bool ok = false;
  try {
    // The last argument makes the parse strict, so text after the first value is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  if (ok) {
    doc.seal_duplicates();
    return doc;
  }
  // Depth is reported first, then the value count, then the parser's own message, with "invalid
  // JSON" when none of these gave text.
  if (error) {
    if (builder.too_deep()) *error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    else if (builder.too_many()) *error = "more than " + std::to_string(max_values) + " values";
    else *error = builder.error();
    if (error->empty()) *error = "invalid JSON";
  }
  return std::nullopt;
}

namespace {
using DuplicateEntry = std::pair<const Json::object_t*, std::string>;
// Orders entries by object address and then by key. std::less gives a total order even for
// pointers into unrelated maps.
bool entry_before(const DuplicateEntry& a, const Json::object_t* object, std::string_view key) {
  if (a.first != object) return std::less<const Json::object_t*>()(a.first, object);
  return std::string_view(a.second) < key;
}
}  // namespace

// The binary search needs the order set by seal_duplicates. A document from from_value has no
// entries and answers false at once.
bool Document::duplicated(const Json& object, std::string_view key) const {
  if (duplicates_.empty() || !object.is_object()) return false;
  const Json::object_t* members = &object.get_ref<const Json::object_t&>();
  auto it = std::lower_bound(duplicates_.begin(), duplicates_.end(), key,
                             [&](const DuplicateEntry& e, std::string_view k) { return entry_before(e, members, k); });
  return it != duplicates_.end() && it->first == members && it->second == key;
}

void Document::add_duplicate(const Json::object_t& object, std::string_view key) {
  // Entries are only collected here; sorting and dedup wait for seal_duplicates.
  duplicates_.emplace_back(&object, std::string(key));
}

void Document::seal_duplicates() {
  std::sort(duplicates_.begin(), duplicates_.end(), [](const DuplicateEntry& a, const DuplicateEntry& b) {
    return entry_before(a, b.first, b.second);
  });
  // A key given three times in one object leaves one entry.
  duplicates_.erase(std::unique(duplicates_.begin(), duplicates_.end()), duplicates_.end());
  duplicates_.shrink_to_fit();
}

Document from_value(Json value) {
  Document doc;
  doc.value = std::move(value);
  return doc;
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + number_text(v) + "`";
    // The dump includes the quotes and escapes, and replaces invalid UTF-8 instead of throwing.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string write_sorted(const Json& value) {
  // The compact dump with no indent; the key order comes from the map type that holds object
  // members.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ObjectReader::ObjectReader(const Document& doc, std::string pointer)
    : doc_(doc), pointer_(std::move(pointer)) {
  // A pointer that is malformed or leads nowhere throws and is swallowed here. A missing object
  // and a non-object both leave obj_ null, so every later read fails with "expected a map".
  try {
    const Json& at = pointer_.empty() ? doc_.value : doc_.value.at(Json::json_pointer(pointer_));
    if (at.is_object()) obj_ = &at;
  } catch (const nlohmann::json::exception&) {
  }
}

void ObjectReader::fail(std::string_view key, std::string message) {
  // Only the first failure is kept, so a nested reader's error survives the reads that follow it.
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
    fail(key, "invalid type: expected a map");
    return nullptr;
  }
  // The repeat check comes before presence, so a repeated key fails even though its last value is
  // present.
  if (doc_.duplicated(*obj_, key)) {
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
// The parser stores non-negative integers as unsigned and negative ones as signed, and never
// accepts a float. So -1 is an invalid value, 1.0 is an invalid type, and 4294967296 exceeds u32.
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
  // Integers are accepted too, so 5 reads as 5.0; a large u64 is rounded on its way to double.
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

// A null at the key is checked before lookup() so it gets "invalid type: null, expected a string"
// rather than "missing field". This is skipped for a repeated key, so the duplicate message wins
// there.
#define ZVR_REQUIRED(NAME, T, GETTER, EXPECTED)                                           \
  std::optional<T> ObjectReader::NAME(std::string_view key) {                             \
    if (failed_) return std::nullopt;                                                     \
    if (obj_) {                                                                           \
      auto it = obj_->find(key);                                                          \
      if (it != obj_->end() && it->is_null() && !doc_.duplicated(*obj_, key)) { \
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
