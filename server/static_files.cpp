/*
 * Serves files from a static folder. resolve_static turns a request target into the canonical path
 * of a regular file under the root. mime_type picks the Content-Type from the file's extension.
 * with_signaling_url adds a script to an HTML page that sets window.__SIGNALING_URL__ to the
 * page's own host, with ws or wss and the path /ws. The functions share no state and work only on
 * their arguments and, for resolve_static, the file system.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "relay.h"

namespace zvr::relay {

namespace fs = std::filesystem;

// Matching ignores case, so "photo.JPG" gives ".jpg" and image/jpeg. A name with an unlisted
// extension, or with none, gets application/octet-stream.
std::string mime_type(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},          {".webmanifest", "application/manifest+json"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes with either hex case. A '%' without two hex digits after it, as in "a%4" or
// "a%zz", makes the whole result nullopt instead of being kept literally.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<fs::path> resolve_static(const fs::path& root, std::string_view target) {
  // Query and fragment are dropped first, so "/?from=qr" resolves like "/".
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  // Decoding comes before splitting, so "%2F" becomes a separator and "%00" becomes a NUL that the
  // segment check then refuses.
  auto decoded = percent_decode(target);
  if (!decoded) return std::nullopt;
  fs::path rel;
  size_t start = 1;
  // Empty and "." segments are skipped, so "//a/./b" gives a/b. A ".." or a backslash in any
  // segment refuses the whole target rather than being normalised.
  while (start <= decoded->size()) {
    size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    std::string seg = decoded->substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos)
      return std::nullopt;
    rel /= seg;
  }
  // A target ending in '/' names that folder's index.html, so "/" alone gives root/index.html.
  if (decoded->back() == '/') rel /= "index.html";
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical fails for a file that does not exist, which ends here as nullopt.
  fs::path file = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // Symbolic links must not lead out of the folder either.
  auto inside = file.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string with_signaling_url(std::string_view html) {
  // Runs before any script of the page (module scripts run after parsing anyway).
  static constexpr std::string_view kScript =
      "<script>window.__SIGNALING_URL__=(location.protocol===\"https:\"?\"wss://\":\"ws://\")+location.host+\"/ws\";"
      "</script>";
  auto find = [&](std::string_view needle) {
    auto it = std::search(html.begin(), html.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it == html.end() ? std::string_view::npos : static_cast<size_t>(it - html.begin());
  };
  // The search lowers each page character and compares it with lowercase needles, so "</HEAD"
  // matches too. The script goes before whichever comes first, the head's end or the page's first
  // script tag.
  size_t at = find("</head");
  size_t script = find("<script");
  if (script != std::string_view::npos && (at == std::string_view::npos || script < at)) at = script;
  if (at == std::string_view::npos) {
    // No head: right after the doctype, which must stay first.
    size_t doctype = find("<!doctype");
    // With neither found, as in "<!DOCTYPE html><p>", the script goes just after the doctype's
    // '>'. With no doctype it goes at index 0.
    at = doctype == std::string_view::npos ? 0 : html.find('>', doctype);
    at = at == std::string_view::npos ? 0 : (doctype == std::string_view::npos ? 0 : at + 1);
  }
  // On a line of its own, indented like the tag it goes before.
  size_t line = at;
  while (line > 0 && (html[line - 1] == ' ' || html[line - 1] == '\t')) --line;
  // Example: "\n    <script" has only spaces back to the newline, so the output gets "    ", the
  // script and "\n", then the original "    <script" line. If other text precedes the tag on its
  // line, the script goes right before the tag with no newline.
  bool own_line = line == 0 || html[line - 1] == '\n';
  size_t insert_at = own_line ? line : at;
  std::string out;
  out.reserve(html.size() + kScript.size() + 16);
  out.append(html.substr(0, insert_at));
  if (own_line) out.append(html.substr(line, at - line));
  out.append(kScript);
  if (own_line) out += '\n';
  out.append(html.substr(insert_at));
  return out;
}

}  // namespace zvr::relay
