/*
 * Splits a write's target into handle, key and offset, and sets the writer's fixed head and body
 * limits on a fresh parser.
 */
#include "received_file_target.h"

#include <charconv>

namespace zvr::desktop {

namespace {

// Only a whole string of digits is accepted: "12a", a sign or a value past 64 bits gives nullopt.
std::optional<uint64_t> decimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void limit_write_parser(WriteParser& parser) {
  parser.header_limit(kMaxWriteHead);
  parser.body_limit(kMaxReceivedPiece);
}

std::optional<WriteTarget> parse_write_target(std::string_view t) {
  constexpr std::string_view kPrefix = "/received/";
  if (!t.starts_with(kPrefix)) return std::nullopt;
  t.remove_prefix(kPrefix.size());
  const size_t slash = t.find('/');
  const size_t query = t.find('?');
  // The first slash must come before the '?'. For "5/abc?offset=10" this gives handle 5, key "abc"
  // and offset 10; the key may itself hold further slashes.
  if (slash == std::string_view::npos || query == std::string_view::npos || slash > query) return std::nullopt;
  auto handle = decimal(t.substr(0, slash));
  std::string_view key = t.substr(slash + 1, query - slash - 1);
  std::string_view q = t.substr(query + 1);
  if (!q.starts_with("offset=")) return std::nullopt;
  auto offset = decimal(q.substr(7));
  // The handle must fit 32 bits, and the key must not be empty.
  if (!handle || *handle > UINT32_MAX || key.empty() || !offset) return std::nullopt;
  return WriteTarget{static_cast<uint32_t>(*handle), std::string(key), *offset};
}

}  // namespace zvr::desktop
