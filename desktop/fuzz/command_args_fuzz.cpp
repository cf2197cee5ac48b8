// Any bytes as a page command's argument text: scanning and every typed read must refuse or
// accept without crashing or deep recursion, and a byte list that decodes must hold only bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto layout = zvr::desktop::scan_arguments(text, &error)) {
    for (const auto& entry : layout->entries) {
      if (auto bytes = zvr::desktop::decode_byte_list(entry.value, &error)) {
        if (bytes->size() > entry.value.size()) std::abort();
      }
    }
  }

  zvr::desktop::Arguments args("fuzz", text, {"bytes"});
  (void)args.text("text");
  (void)args.boolean("flag");
  (void)args.u32("count");
  (void)args.f32("rate");
  (void)args.optional_text("maybe");
  (void)args.turn_servers("turnServers");
  (void)args.bytes("bytes");
  if (!args.ok() && args.error().empty()) std::abort();
  return 0;
}
