// The file-transfer wire format "offset-v1": control messages (JSON objects tagged by "action")
// and binary chunk frames ("ZAVR", big-endian offset and length, payload). Shared by the host's
// receiver and sender; pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zvr::file_transfer {

inline constexpr std::string_view kProtocol = "offset-v1";
inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kMaxChunkPayload = 61424;
inline constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxChunkPayload;
// Control messages are small; anything larger is not one of ours.
inline constexpr size_t kMaxControlMessage = 65536;
inline constexpr size_t kMaxControlDepth = 8;

namespace message {
struct Start {
  std::optional<std::string> id;
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> protocol;
};
struct Resume {
  std::optional<std::string> id;
  uint64_t offset = 0;
};
struct End {
  std::optional<std::string> id;
};
struct Complete {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};
struct Cancel {
  std::optional<std::string> id;
};
}  // namespace message

using FileTransferMessage =
    std::variant<message::Start, message::Resume, message::End, message::Complete, message::Cancel>;

// Strict reading: not JSON, too large or too deep, an unknown "action", a missing required key, a
// duplicated key or a value of the wrong type gives nullopt. "progress" has no reader here.
std::optional<FileTransferMessage> parse_control_message(std::string_view text);

const std::optional<std::string>& id_of(const FileTransferMessage& m);

// A chunk frame as received. `payload` points into the message it was read from.
struct ChunkFrame {
  uint64_t offset = 0;
  std::span<const uint8_t> payload;
};

// A frame when the message has the header, the magic and a length field that fits in what
// follows; bytes after the declared payload are ignored. nullopt means headerless data.
std::optional<ChunkFrame> parse_chunk_frame(std::span<const uint8_t> message);

std::vector<uint8_t> create_file_chunk_frame(uint64_t offset, std::span<const uint8_t> payload);

// Replies of a receiver and messages of a sender, written compactly with sorted keys; absent
// ids and names are written as null.
std::string resume_message(const std::optional<std::string>& id, uint64_t offset);
std::string progress_message(const std::optional<std::string>& id, const std::optional<std::string>& name,
                             uint64_t received, uint64_t size);
std::string complete_message(const std::optional<std::string>& id, const std::optional<std::string>& name,
                             const std::string& path, uint64_t size);
std::string cancel_message(const std::optional<std::string>& id);
std::string start_message(const std::string& id, const std::string& name, uint64_t size,
                          const std::string& fingerprint);
std::string end_message(const std::string& id);

// A fresh version-4 UUID in canonical lower-case form.
std::string new_transfer_id();

}  // namespace zvr::file_transfer
