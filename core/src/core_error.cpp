/*
 * Renders a CoreError in two forms: display puts a per-kind prefix before the message for the
 * page, and debug wraps the kind name around the escaped, quoted message for logs. debug_quote
 * does the escaping one code point at a time.
 */
#include "core_error.h"

#include <cstdio>

#include "util/utf8.h"

namespace zvr {

std::string_view CoreError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::CryptoError: return "CryptoError";
    case Kind::NetworkError: return "NetworkError";
    case Kind::HardwareCodecError: return "HardwareCodecError";
    case Kind::StorageError: return "StorageError";
    case Kind::SystemError: return "SystemError";
  }
  // Reached only for a value outside the enum's listed kinds, which falls back to the system
  // kind's name.
  return "SystemError";
}

std::string_view CoreError::kind_prefix(Kind kind) {
  switch (kind) {
    case Kind::CryptoError: return "加密錯誤: ";
    case Kind::NetworkError: return "網路連線錯誤: ";
    case Kind::HardwareCodecError: return "硬體編解碼錯誤: ";
    case Kind::StorageError: return "安全儲存錯誤: ";
    case Kind::SystemError: return "系統層級錯誤: ";
  }
  return "系統層級錯誤: ";
}

std::string CoreError::display() const {
  std::string out(kind_prefix(kind_));
  out += message_;
  return out;
}

std::string CoreError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += debug_quote(message_);
  out += ')';
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  util::for_each_code_point(text, [&](char32_t cp, std::string_view raw, bool valid) {
    if (!valid) {  // shown as a lossy decode would show it
      out += "\xEF\xBF\xBD";
      return;
    }
    switch (cp) {
      case U'"': out += "\\\""; return;
      case U'\\': out += "\\\\"; return;
      case U'\n': out += "\\n"; return;
      case U'\r': out += "\\r"; return;
      case U'\t': out += "\\t"; return;
      case U'\0': out += "\\0"; return;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
      return;
    }
    out += raw;
  });
  out += '"';
  return out;
}

}  // namespace zvr
