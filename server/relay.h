// The signaling relay: participants log in under a device ID and exchange JSON messages by naming
// the ID of the receiver. One thread; every connection is a coroutine pair (reader, writer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <string_view>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zvr::relay {

struct Options {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8443};
  std::optional<std::string> cert_file, key_file;  // both set: TLS (wss, https)
  std::vector<std::string> allowed_origins;         // browser origins allowed to open the socket
  std::optional<std::filesystem::path> static_dir;  // files served over plain GET
  size_t max_message = 256 * 1024;                  // larger messages are refused with an error
  double max_per_second = 50;                       // messages per connection per second
  size_t max_pending = 1024;                        // unsent messages before a slow reader is dropped
};

// Texts of the relay's own `error` messages.
inline constexpr const char* kTargetOffline = "Target offline";
inline constexpr const char* kNotLoggedIn = "Not logged in";
inline constexpr const char* kInvalidMessage = "Invalid message";
inline constexpr const char* kInvalidLogin = "Invalid login";
inline constexpr const char* kMissingTarget = "Missing target";
inline constexpr const char* kTooLarge = "Message too large";
inline constexpr const char* kRateLimited = "Rate limit exceeded";
inline constexpr const char* kReplaced = "Logged in from another connection";

// {"message":...,"type":"error"}
std::string error_message(std::string_view text);

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text frame; a peer that lets too much pile up is disconnected.
  virtual void deliver(std::string text) = 0;
  std::string id;  // empty until logged in
};

// Who is logged in under which ID. A second login under an ID replaces the first.
class Registry {
 public:
  void login(const std::shared_ptr<Peer>& peer, const std::string& id);
  void logout(Peer& peer);
  std::shared_ptr<Peer> find(const std::string& id) const;

 private:
  std::map<std::string, std::weak_ptr<Peer>> peers_;
};

// What the relay does with one text message from `peer`: replies and forwards go through
// Peer::deliver.
void handle_text(Registry& registry, const std::shared_ptr<Peer>& peer, std::string_view text);

// Accepts connections until the io_context stops. Throws on setup errors (bad certificate...).
// `on_listening` gets the bound endpoint (port 0 picks a free one).
void start(boost::asio::io_context& io, const Options& options,
           std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening);

// The MIME type served for a file name; application/octet-stream when unknown.
std::string mime_type(const std::filesystem::path& file);

// The file under `root` that a request target names, or nullopt for anything outside it,
// malformed or not a regular file. "/" and ".../" name index.html.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root, std::string_view target);

}  // namespace zvr::relay
