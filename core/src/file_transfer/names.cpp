/*
 * Turns names from peers or the page into one cleaned path component and finds a free file name
 * for it. clean checks UTF-8 and keeps the last component. It then replaces forbidden characters
 * code point by code point and trims white space. shorten and partial_key then bound the byte
 * length, cutting only at code-point boundaries. claim_free_name passes candidate names to a
 * caller-supplied attempt until one is created or a hard error stops the search.
 */
#include "file_transfer/names.h"

#include <openssl/sha.h>

#include <cerrno>
#include <vector>

#include "util/utf8.h"

namespace zvr::file_transfer {

namespace {

// Characters that Windows forbids in names, plus the C0 and C1 control ranges; each becomes a
// single '_'.
bool is_replaced(char32_t cp) {
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

// Unicode white space used only for trimming the ends, such as U+00A0 and U+3000; spaces inside
// the name stay.
bool is_space(char32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Skips empty and "." components from the right, so "a/b/./" yields "", then ".", then "b". Only
// '/' separates components; a backslash is left for clean to replace, and ".." is returned for the
// caller to reject.
std::string_view last_component(std::string_view text) {
  while (!text.empty()) {
    size_t slash = text.rfind('/');
    std::string_view part = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (!part.empty() && part != ".") return part;
    if (part == "." || part.empty()) {
      if (slash == std::string_view::npos) return {};
      text = text.substr(0, slash);
      continue;
    }
  }
  return {};
}

// Cleans without the length bound. nullopt for no usable name.
std::optional<std::string> clean(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  std::string_view part = last_component(text);
  if (part.empty() || part == "..") return std::nullopt;
  // Each code point is kept with its original bytes, so trimming works on whole characters while
  // valid characters are copied unchanged.
  std::vector<std::pair<char32_t, std::string>> cps;
  util::for_each_code_point(part, [&](char32_t cp, std::string_view raw, bool) {
    if (is_replaced(cp)) cps.emplace_back(U'_', "_");
    else cps.emplace_back(cp, std::string(raw));
  });
  // b and e close in from both ends over white space, so "  a:b.txt " becomes "a_b.txt".
  size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b].first)) ++b;
  while (e > b && is_space(cps[e - 1].first)) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += cps[i].second;
  // Checked again after trimming, because " .. " trims to ".." and must still be refused.
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  return out;
}

// Longest prefix of at most `limit` bytes that ends on a code-point boundary.
std::string_view utf8_prefix(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[limit] exists because s is longer than limit. Stepping back over 10xxxxxx continuation bytes
  // drops a split character: with a 3-byte character at byte 199 and a limit of 200, the prefix
  // ends at 199.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A leading dot is not an extension separator, so ".bashrc" has no extension.
size_t extension_dot(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

std::string shorten(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  size_t dot = extension_dot(name);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : std::string_view(name).substr(dot);
  // ext includes its dot; an extension longer than 32 bytes is not kept apart, and the whole name
  // is cut as a stem.
  if (ext.size() > 32) ext = {};
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  // With a 250-byte stem plus ".txt", 196 stem bytes are kept and the result is exactly 200 bytes.
  std::string out(utf8_prefix(stem, kMaxNameBytes - ext.size()));
  out += ext;
  return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  auto c = clean(text);
  if (!c) return std::string(kFallbackName);
  return shorten(*c);
}

// The hash covers the raw fingerprint, not the cleaned text. Its first 8 digest bytes give 16 hex
// digits, and 200 - 1 - 16 leaves a 183-byte prefix, so the key is at most 200 bytes.
std::string partial_key(std::string_view fingerprint) {
  std::string c = clean(fingerprint).value_or(std::string(kFallbackName));
  if (c.size() <= kMaxNameBytes) return c;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(fingerprint.data()), fingerprint.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (int i = 0; i < 8; ++i) {
    hash += kHex[digest[i] >> 4];
    hash += kHex[digest[i] & 0x0F];
  }
  std::string out(utf8_prefix(c, kMaxNameBytes - 1 - hash.size()));
  return out + "-" + hash;
}

// Splits at the last dot, so "report.tar.gz" with i = 2 gives "report.tar (2).gz", and ".bashrc"
// with i = 1 gives ".bashrc (1)".
std::string numbered_name(std::string_view name, unsigned i) {
  size_t dot = extension_dot(name);
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  std::string out(stem.empty() ? std::string_view("download") : stem);
  out += " (" + std::to_string(i) + ")";
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

NameChoice claim_free_name(std::string_view name, unsigned limit,
                           const std::function<std::string(std::string_view)>& last_resort,
                           const std::function<int(const std::string&)>& attempt) {
  // Three outcomes: success ends the search with the name, an errno other than EEXIST ends it with
  // that errno, and EEXIST returns nullopt so the next candidate is tried.
  auto try_one = [&](const std::string& candidate) -> std::optional<NameChoice> {
    int err = attempt(candidate);
    if (err == 0) return NameChoice{candidate, 0};
    if (err != EEXIST) return NameChoice{std::nullopt, err};
    return std::nullopt;
  };
  if (auto r = try_one(std::string(name))) return *r;
  for (unsigned i = 1; i <= limit; ++i) {
    if (auto r = try_one(numbered_name(name, i))) return *r;
  }
  // A fresh UUID each time: a clash is practically impossible, but never overwrite.
  for (int i = 0; i < 4; ++i) {
    if (auto r = try_one(last_resort(name))) return *r;
  }
  // Reached only after 1 + limit + 4 candidates all came back as taken.
  return NameChoice{std::nullopt, EEXIST};
}

}  // namespace zvr::file_transfer
