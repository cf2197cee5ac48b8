// Strict JSON reading and deterministic writing.
//
// Reading rules used by every reader of outside JSON (signaling frames, page arguments, channel
// messages): a required key must be present and not null; optional = missing or null; a value of
// the wrong JSON type is a failure; a known key given twice is a failure; unknown keys are
// ignored; unsigned integers are exact (1.0 and -1 are not a u32).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zvr::json {

using Json = nlohmann::json;

// A parsed text and the JSON pointers ("/a/0/b") of every key that appeared twice in its object.
struct Document {
  Json value;
  std::set<std::string> duplicates;
};

// nullopt on a syntax error (error text in *error when given).
std::optional<Document> parse(std::string_view text, std::string* error = nullptr);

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
  // serde-style text: "missing field `pin`", "invalid type: integer `5`, expected a string", ...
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

// serde-style description of a value for "invalid type: <what>, expected <x>".
std::string describe_unexpected(const Json& value);

// Compact text with keys in ascending byte order; invalid UTF-8 inside texts becomes U+FFFD
// instead of throwing.
std::string write_sorted(const Json& value);

}  // namespace zvr::json
