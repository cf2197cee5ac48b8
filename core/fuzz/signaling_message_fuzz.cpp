// Any bytes as a received signaling frame: the reader must refuse or accept without crashing,
// and the encoders must always produce JSON that reads back (to the same text when it was UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/signaling_messages.h"
#include "util/json.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = zvr::IncomingMessage::read(text);
  if (message.ok()) (void)message->to_event();

  auto login = zvr::json::parse(zvr::encode_login(text));
  if (!login || !login->value.is_object() || !login->value["id"].is_string()) std::abort();
  if (zvr::util::is_valid_utf8(text) && login->value["id"] != text) std::abort();
  return 0;
}
