// The file-transfer readers of outside input: the control-message reader and the chunk-frame
// reader. The first input byte picks the reader; a frame that parses must describe bytes inside
// the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "file_transfer/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    auto frame = zvr::file_transfer::parse_chunk_frame(rest);
    if (frame) {
      if (frame->payload.data() != rest.data() + 16 || frame->payload.size() > rest.size() - 16) std::abort();
      auto again = zvr::file_transfer::create_file_chunk_frame(frame->offset, frame->payload);
      auto round = zvr::file_transfer::parse_chunk_frame(again);
      if (!round || round->offset != frame->offset || round->payload.size() != frame->payload.size()) std::abort();
    }
  } else {
    auto m = zvr::file_transfer::parse_control_message(
        std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (m) (void)zvr::file_transfer::id_of(*m);
  }
  return 0;
}
