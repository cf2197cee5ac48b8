// What the received-file writer reads of a request before it writes anything: the request head
// under fixed limits and the write's target, /received/<handle>/<key>?offset=<n>.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zvr::desktop {

// Largest body of one write.
inline constexpr size_t kMaxReceivedPiece = 16 * 1024 * 1024;
// Largest request head.
inline constexpr uint32_t kMaxWriteHead = 8 * 1024;

using WriteParser = boost::beast::http::request_parser<boost::beast::http::vector_body<uint8_t>>;

// Sets the writer's limits on a fresh parser.
void limit_write_parser(WriteParser& parser);

// The parts of a write's target, or nullopt when it is not one.
struct WriteTarget {
  uint32_t handle = 0;
  std::string key;
  uint64_t offset = 0;
};
std::optional<WriteTarget> parse_write_target(std::string_view target);

}  // namespace zvr::desktop
