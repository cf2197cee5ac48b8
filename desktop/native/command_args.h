// Reading a page command's arguments from the raw JSON text the page sent.
//
// The rules are those of core/src/util/json.h (exact keys and types, optional = missing or null,
// the first bad key is the one reported). Byte lists are decoded straight from the text, so a
// large file costs its own size plus the text, never a JSON tree of numbers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connection/ice_servers.h"
#include "util/json.h"

namespace zvr::desktop {

// Top-level layout of an argument object: each key with the byte range of its value.
struct ArgumentLayout {
  struct Entry {
    std::string key;
    std::string_view raw_key;  // the key as written, quotes included
    std::string_view value;
  };
  std::vector<Entry> entries;
  std::set<std::string> duplicates;
};

// Scans an object without materialising it; nullopt (with *error) on a syntax error.
std::optional<ArgumentLayout> scan_arguments(std::string_view text, std::string* error);

// Decodes a JSON array of integers 0..255. On failure returns nullopt with the reason worded as
// every argument error is (e.g. "invalid value: integer `300`, expected u8").
std::optional<std::vector<uint8_t>> decode_byte_list(std::string_view value, std::string* error);

class Arguments {
 public:
  // `byte_keys`: keys read with read_bytes; they never enter the JSON tree.
  Arguments(std::string command, std::string_view text, std::initializer_list<std::string_view> byte_keys = {});

  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  bool ok() const { return error_key_.empty() && (!reader_ || reader_->ok()); }
  // "invalid args `<key>` for command `<command>`: <reason>"
  std::string error() const;

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<uint32_t> u32(std::string_view key);
  std::optional<uint64_t> u64(std::string_view key);
  std::optional<float> f32(std::string_view key);
  std::optional<std::optional<std::string>> optional_text(std::string_view key);
  std::optional<std::optional<std::vector<TurnServerConfig>>> turn_servers(std::string_view key);
  std::optional<std::vector<uint8_t>> bytes(std::string_view key);

 private:
  bool usable(std::string_view key);
  void fail(std::string_view key, std::string reason);

  std::string command_;
  std::string_view text_;
  std::optional<ArgumentLayout> layout_;
  std::string scan_error_;
  json::Document doc_;
  std::optional<json::ObjectReader> reader_;
  std::string error_key_, error_reason_;
};

}  // namespace zvr::desktop
