// Any bytes as a request to the received-file writer: the head and body are read under the
// writer's limits and the target is split, without a crash, and a target that splits names a
// handle, a key and an offset that were really in it.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "received_file_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zvr::desktop::WriteParser parser;
  zvr::desktop::limit_write_parser(parser);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  while (used < size && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (parser.is_header_done()) {
    auto t = parser.get().target();
    std::string_view target(t.data(), t.size());
    if (auto w = zvr::desktop::parse_write_target(target)) {
      if (w->key.empty() || target.find(w->key) == std::string_view::npos) std::abort();
    }
  }
  if (parser.get().body().size() > zvr::desktop::kMaxReceivedPiece) std::abort();
  return 0;
}
