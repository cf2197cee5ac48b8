// Strict JSON reading and deterministic writing.
//
// Reading rules used by every reader of outside JSON (signaling frames, page arguments, channel
// messages): a required key must be present and not null; optional = missing or null; a value of
// the wrong JSON type is a failure; a known key given twice is a failure; unknown keys are
// ignored; unsigned integers are exact (1.0 and -1 are not a u32); a number outside the range of
// the type asked for is a failure.
//
// Outside JSON is hostile until read: parse() refuses nesting deeper than kMaxDepth and more values
// than its reader allows, both while reading, before the tree grows; its time grows linearly with
// the text whatever its shape (repeated keys are noted once per object, never with a copy of where
// the object sits). A tree costs about a hundred bytes a value beyond the text of its strings, so
// the value bound is what keeps a large message of tiny values within a few megabytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvr::json {

using Json = nlohmann::json;

// Objects and arrays inside one another, the outermost counting as 1. Messages of this system are a
// few levels deep; a deeper text is refused before it can cost stack (writing, copying and
// comparing a value recurse) or time.
inline constexpr size_t kMaxDepth = 64;
// Values (every number, string, literal, object and array, keys not counted) one text may hold.
// The default fits every argument list the page sends and a long TURN server list; byte lists
// never enter a tree (their readers decode them from the text).
inline constexpr size_t kMaxValues = 4096;
// A signaling or data-channel control message: a few fields of text (an SDP is one string).
inline constexpr size_t kMaxMessageValues = 256;
// A parsed text and, for each object of it that named a key more than once, those keys. Objects
// are told apart by their member map, whose address stays put while the document is moved; a copy
// would lose that, so a document can only be moved.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Json value;

  // Whether `object` (an object of this document) named `key` more than once.
  bool duplicated(const Json& object, std::string_view key) const;

  // The parser's side: notes each repeat as it comes, then orders the notes once for lookups.
  void add_duplicate(const Json::object_t& object, std::string_view key);
  void seal_duplicates();

 private:
  // One flat entry per repeat: no cost at all for objects without one, a few words for each.
  std::vector<std::pair<const Json::object_t*, std::string>> duplicates_;
};

// nullopt on a syntax error, nesting deeper than kMaxDepth or more than `max_values` values
// (error text in *error when given: "more than 256 values").
std::optional<Document> parse(std::string_view text, std::string* error = nullptr, size_t max_values = kMaxValues);

// Wraps an already-built value (no duplicate information: nothing can be duplicated in a tree).
Document from_value(Json value);

// Reads the fields of one object of a document. The first failure is kept; later reads return
// nullopt without replacing it, so "the first bad key" is the one reported.
class ObjectReader {
 public:
  // `pointer` locates the object inside the document ("" for the top level).
  explicit ObjectReader(const Document& doc, std::string pointer = "");

  bool is_object() const { return obj_ != nullptr; }
  bool ok() const { return !failed_; }
  const std::string& error_key() const { return error_key_; }
  // The first failure: "missing field `pin`", "invalid type: integer `5`, expected a string",
  // "invalid value: floating point `1e300`, expected f32", "duplicate field `id`"...
  const std::string& error() const { return error_; }

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<uint32_t> u32(std::string_view key);
  std::optional<uint64_t> u64(std::string_view key);
  std::optional<float> f32(std::string_view key);
  std::optional<double> f64(std::string_view key);

  // Optional fields: outer nullopt = failure; inner nullopt = missing or null.
  std::optional<std::optional<std::string>> optional_text(std::string_view key);
  std::optional<std::optional<bool>> optional_boolean(std::string_view key);
  std::optional<std::optional<uint32_t>> optional_u32(std::string_view key);

  // The raw value of a key (nullptr when missing), after the duplicate check; for nested shapes.
  // Sets a failure only for a duplicate.
  const Json* raw(std::string_view key);
  // JSON pointer of a key of this object, for nested readers.
  std::string pointer_of(std::string_view key) const;

  // Records a failure for a key from outside (nested readers, custom shapes).
  void fail(std::string_view key, std::string message);

 private:
  const Json* lookup(std::string_view key, bool required);

  const Document& doc_;
  std::string pointer_;
  const Json* obj_ = nullptr;
  bool failed_ = false;
  std::string error_key_;
  std::string error_;
};

// What a value is, for "invalid type: <what>, expected <x>": "null", "integer `5`", "string \"x\"",
// "sequence", "map"...
std::string describe_unexpected(const Json& value);

// Compact text with keys in ascending byte order; invalid UTF-8 inside texts becomes U+FFFD
// instead of throwing.
std::string write_sorted(const Json& value);

}  // namespace zvr::json
