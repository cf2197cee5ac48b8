// The signaling relay: participants log in under a device ID and exchange JSON messages by naming
// the ID of the receiver. One thread; every connection is a reader, a writer and a watchdog.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvr::relay {

struct Options {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8443};
  std::optional<std::string> cert_file, key_file;  // both set: TLS (wss, https)
  std::vector<std::string> allowed_origins;         // browser origins allowed to open the socket
  std::optional<std::filesystem::path> static_dir;  // files served over plain GET
  size_t max_message = 256 * 1024;                  // larger messages are refused with an error
  double max_per_second = 50;                       // messages per connection per second
  size_t max_queue = 1024 * 1024;                   // unsent bytes before a slow receiver is dropped
  size_t max_memory = 128 * 1024 * 1024;            // unsent bytes of all receivers together
  // A connection silent for ping_interval gets a WebSocket ping; one that then sends nothing
  // (not even the pong) for ping_timeout is dropped and its ID freed.
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds ping_timeout{10000};
};

// Deepest nesting of arrays and objects accepted in a message.
inline constexpr int kMaxDepth = 32;

// Texts of the relay's own `error` messages.
inline constexpr const char* kTargetOffline = "Target offline";
inline constexpr const char* kNotLoggedIn = "Not logged in";
inline constexpr const char* kInvalidMessage = "Invalid message";
inline constexpr const char* kInvalidLogin = "Invalid login";
inline constexpr const char* kIdInUse = "Login refused: ID already in use";
inline constexpr const char* kMissingTarget = "Missing target";
inline constexpr const char* kTooLarge = "Message too large";
inline constexpr const char* kRateLimited = "Rate limit exceeded";

// {"message":...,"type":"error"}
std::string error_message(std::string_view text);

// The routing keys of one message, read without building a tree. `members` are the byte spans
// ("key":value) of the top-level members other than "source", in their order.
struct Envelope {
  std::optional<std::string> type, target, id;  // set when present as a text
  bool has_target = false, has_id = false;      // present at all
  std::vector<std::pair<size_t, size_t>> members;
};

// nullopt for anything but one JSON object nested at most kMaxDepth deep, or one that names
// "type", "target" or "id" twice.
std::optional<Envelope> read_envelope(std::string_view text);

// The received text as sent, with every "source" member replaced by one holding `source`.
std::string with_source(std::string_view text, const Envelope& envelope, std::string_view source);

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text frame sent by `from` (null: the relay's own). False when the peer is gone or
  // was dropped for falling too far behind: the text will not be delivered.
  virtual bool deliver(std::string text, const std::shared_ptr<Peer>& from = nullptr) = 0;
  // Ends the connection once everything queued has been sent.
  virtual void close_after_flush() = 0;
  // Ends the connection now.
  virtual void drop() = 0;
  // False once a ping has gone unanswered for half the ping timeout.
  virtual bool answering() const = 0;
  // Pings now unless a ping is already waiting for its answer.
  virtual void probe() = 0;
  std::string id;  // empty until logged in
};

// Who is logged in under which ID. A live login keeps its ID.
class Registry {
 public:
  // False (and the holder pinged) when another connection that still answers holds `id`;
  // a holder that stopped answering is dropped and the ID passes on.
  bool login(const std::shared_ptr<Peer>& peer, const std::string& id);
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

// The page with a script in its head that points it at this relay's own "/ws", whatever name
// and scheme the browser reached it by. Nothing else of the page changes.
std::string with_signaling_url(std::string_view html);

}  // namespace zvr::relay
