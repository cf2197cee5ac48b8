// Any bytes as a received input packet (a data-channel message or the page command's data): the
// decoder must refuse or accept without crashing, and what it accepts must pass the replay check
// the same way whatever number came before, when it is a reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "input/input_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = zvr::input::SecureInputPacket::deserialize(std::span<const uint8_t>(data, size));
  if (!packet.ok()) return 0;
  const bool reset = packet->event.is_reset();
  for (uint32_t last : {0u, packet->seq, packet->seq + 1, 0xFFFFFFFFu}) {
    bool accepted = packet->verify(last).ok();
    if (reset && !accepted) std::abort();
  }
  (void)packet->event.is_transient();
  return 0;
}
