/*
 * Implements the offset-v1 wire format: strict parsing of JSON control messages into the message
 * variant, reading and writing of binary chunk frames, writing of every control reply, and
 * transfer ids. Incoming text is checked for size and bracket depth before the JSON parser sees
 * it. Frames are a 16-byte big-endian header followed by the payload, and a parsed payload views
 * the caller's buffer rather than copying it.
 */
#include "file_transfer/protocol.h"

#include <random>

#include "util/json.h"

namespace zvr::file_transfer {

namespace {

using zvr::json::Json;

// Nesting depth of a JSON text without parsing it (brackets outside strings).
bool nesting_within(std::string_view text, size_t limit) {
  // A cheap scan that refuses over-deep input before the JSON parser recurses into it; brackets
  // inside strings, including strings with escaped quotes, are not counted.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Absent ids and names become JSON null rather than being left out, so the key is always present.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Big-endian 32-bit read; widening each byte to uint32_t before the shift keeps the top byte out
// of a promoted int's sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

std::optional<FileTransferMessage> parse_control_message(std::string_view text) {
  if (text.size() > kMaxControlMessage || !nesting_within(text, kMaxControlDepth)) return std::nullopt;
  auto doc = json::parse(text, nullptr, json::kMaxMessageValues);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  json::ObjectReader r(*doc);
  // A missing or non-string action ends parsing here. The later field reads are used only after
  // r.ok() confirms them.
  auto action = r.text("action");
  if (!action) return std::nullopt;
  std::optional<FileTransferMessage> out;
  if (*action == "start") {
    auto id = r.optional_text("id");
    auto name = r.text("name");
    auto size = r.u64("size");
    auto fingerprint = r.optional_text("fingerprint");
    auto protocol = r.optional_text("protocol");
    if (r.ok()) out = message::Start{*id, *name, *size, *fingerprint, *protocol};
  } else if (*action == "resume") {
    auto id = r.optional_text("id");
    auto offset = r.u64("offset");
    if (r.ok()) out = message::Resume{*id, *offset};
  } else if (*action == "end") {
    auto id = r.optional_text("id");
    if (r.ok()) out = message::End{*id};
  } else if (*action == "cancel") {
    auto id = r.optional_text("id");
    if (r.ok()) out = message::Cancel{*id};
  } else if (*action == "complete") {
    auto id = r.optional_text("id");
    auto name = r.optional_text("name");
    auto path = r.optional_text("path");
    std::optional<uint64_t> size;
    // In Complete, size may be absent or null, which means no size; any other value must read as
    // u64, or the whole message is refused.
    if (const Json* v = r.raw("size"); v && !v->is_null()) {
      size = r.u64("size");
      if (!size) return std::nullopt;
    }
    if (r.ok()) out = message::Complete{*id, *name, *path, size};
  }
  // An unknown action leaves out empty, so it also yields nullopt.
  if (!r.ok()) return std::nullopt;
  return out;
}

const std::optional<std::string>& id_of(const FileTransferMessage& m) {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.id; }, m);
}

std::optional<ChunkFrame> parse_chunk_frame(std::span<const uint8_t> m) {
  if (m.size() < kFrameHeaderSize) return std::nullopt;
  if (m[0] != 'Z' || m[1] != 'A' || m[2] != 'V' || m[3] != 'R') return std::nullopt;
  // Header layout: bytes 0-3 are the magic, 4-7 and 8-11 the offset's high and low halves, and
  // 12-15 the payload length.
  const uint64_t offset = (uint64_t{be32(m.data() + 4)} << 32) | be32(m.data() + 8);
  const uint32_t length = be32(m.data() + 12);
  // The subtraction cannot underflow after the size check above. A 116-byte message, for example,
  // accepts lengths up to 100.
  if (length > m.size() - kFrameHeaderSize) return std::nullopt;
  return ChunkFrame{offset, m.subspan(kFrameHeaderSize, length)};
}

std::vector<uint8_t> create_file_chunk_frame(uint64_t offset, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kFrameHeaderSize + payload.size());
  out[0] = 'Z';
  out[1] = 'A';
  out[2] = 'V';
  out[3] = 'R';
  // The offset is split into two 32-bit halves, mirroring the read in parse_chunk_frame.
  put_be32(out.data() + 4, static_cast<uint32_t>(offset >> 32));
  put_be32(out.data() + 8, static_cast<uint32_t>(offset));
  put_be32(out.data() + 12, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

std::string resume_message(const std::optional<std::string>& id, uint64_t offset) {
  // Keys are listed in sorted order and written by write_sorted, so the same inputs always produce
  // the same bytes.
  return json::write_sorted(Json{{"action", "resume"}, {"id", text_or_null(id)}, {"offset", offset}});
}

std::string progress_message(const std::optional<std::string>& id, const std::optional<std::string>& name,
                             uint64_t received, uint64_t size) {
  return json::write_sorted(Json{{"action", "progress"},
                                 {"id", text_or_null(id)},
                                 {"name", text_or_null(name)},
                                 {"received", received},
                                 {"size", size}});
}

std::string complete_message(const std::optional<std::string>& id, const std::optional<std::string>& name,
                             const std::string& path, uint64_t size) {
  return json::write_sorted(Json{{"action", "complete"},
                                 {"id", text_or_null(id)},
                                 {"name", text_or_null(name)},
                                 {"path", path},
                                 {"size", size}});
}

std::string cancel_message(const std::optional<std::string>& id) {
  return json::write_sorted(Json{{"action", "cancel"}, {"id", text_or_null(id)}});
}

std::string start_message(const std::string& id, const std::string& name, uint64_t size,
                          const std::string& fingerprint) {
  return json::write_sorted(Json{{"action", "start"},
                                 {"fingerprint", fingerprint},
                                 {"id", id},
                                 {"name", name},
                                 {"protocol", kProtocol},
                                 {"size", size}});
}

std::string end_message(const std::string& id) {
  return json::write_sorted(Json{{"action", "end"}, {"id", id}});
}

std::string new_transfer_id() {
  // random_device reads the kernel's generator here.
  thread_local std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // Sets the version nibble to 4 and the variant's top two bits to 10, as a version-4 UUID
  // requires.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping; 32 hex digits plus 4 dashes
    // fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace zvr::file_transfer
