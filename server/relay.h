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
  // Every message byte the relay holds: unsent queues and messages still arriving.
  size_t max_memory = 128 * 1024 * 1024;
  // A new connection has this long to complete its upgrade and log in, and may send nothing
  // larger than kMaxLoginMessage before it has; idle connections without a WebSocket close too.
  std::chrono::milliseconds login_timeout{5000};
  // Where the bindings of IDs to device keys live (see Bindings); none: in memory only.
  std::optional<std::filesystem::path> state_file;
  // A binding not used (no login, no connection under it) for this long lapses.
  std::chrono::hours binding_lifetime{24 * 180};
  // Bindings kept at most; past this, logins with a key are served without binding their ID.
  size_t max_bindings = 1000000;
  // A connection silent for ping_interval gets a WebSocket ping; one that then sends nothing
  // (not even the pong) for ping_timeout is dropped and its ID freed.
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds ping_timeout{10000};
};

// Deepest nesting of arrays and objects accepted in a message.
inline constexpr int kMaxDepth = 32;
// Largest message of a connection that has not logged in yet (a login is a few hundred bytes).
inline constexpr size_t kMaxLoginMessage = 1024;

// Texts of the relay's own `error` messages.
inline constexpr const char* kTargetOffline = "Target offline";
inline constexpr const char* kNotLoggedIn = "Not logged in";
inline constexpr const char* kInvalidMessage = "Invalid message";
inline constexpr const char* kInvalidLogin = "Invalid login";
inline constexpr const char* kIdInUse = "Login refused: ID already in use";
inline constexpr const char* kIdBound = "Login refused: ID belongs to another device";
inline constexpr const char* kMissingTarget = "Missing target";
inline constexpr const char* kTooLarge = "Message too large";
inline constexpr const char* kRateLimited = "Rate limit exceeded";

// {"message":...,"type":"error"}
std::string error_message(std::string_view text);

// The routing keys of one message, read without building a tree. `members` are the byte spans
// ("key":value) of the top-level members other than "source", in their order.
struct Envelope {
  std::optional<std::string> type, target, id, key;       // set when present as a text
  bool has_target = false, has_id = false, has_key = false;  // present at all
  std::vector<std::pair<size_t, size_t>> members;
};

// nullopt for anything but one JSON object nested at most kMaxDepth deep, or one that names
// "type", "target", "id" or "key" twice.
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
  std::string key_hash;  // of the key it logged in with; empty for a login without one
};

// The device key of a login: a random secret of the device, at least 128 bits written as 32 to 128
// characters of A-Z a-z 0-9 '-' '_'. The relay keeps only its SHA-256 (hex), never the key.
bool valid_key(std::string_view key);
std::string key_hash(std::string_view key);

// Which device key (by hash) owns which ID. The first login with a key binds an unbound ID to it;
// the binding lasts while the ID is used and lapses after `lifetime` without use. With a file,
// each new binding is appended at once (a restart, even a crash, keeps it) and the whole file is
// rewritten now and then with the times of use (save()).
class Bindings {
 public:
  using Clock = std::chrono::system_clock;
  // Reads the file when it exists. Throws std::runtime_error when it exists but cannot be read, or
  // cannot be created: a relay that forgot its bindings would hand IDs to anyone.
  Bindings(std::optional<std::filesystem::path> file, std::chrono::hours lifetime, size_t max_bindings);

  // The key hash bound to `id`, empty when it is unbound (or its binding lapsed).
  std::string owner(const std::string& id, Clock::time_point now = Clock::now());
  // Binds an unbound `id` (false when the table is full), or notes the use of a bound one.
  bool bind(const std::string& id, const std::string& hash, Clock::time_point now = Clock::now());
  void touch(const std::string& id, Clock::time_point now = Clock::now());
  // Rewrites the file from what is held (lapsed bindings left out).
  void save(Clock::time_point now = Clock::now());
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string hash;
    Clock::time_point last_used;
  };
  void append(const std::string& id, const Entry& e);

  std::optional<std::filesystem::path> file_;
  std::chrono::hours lifetime_;
  size_t max_;
  std::map<std::string, Entry> entries_;
  size_t lines_ = 0;  // lines in the file, rewritten ones included
  bool full_noted_ = false;
  bool write_failed_ = false;
};

// Who is logged in under which ID. A live login keeps its ID; a bound ID takes only its key.
class Registry {
 public:
  explicit Registry(Bindings bindings) : bindings_(std::move(bindings)) {}

  enum class Login { Accepted, InUse, Bound };
  // Bound: `id` is bound to another key than `key_hash` (empty: no key). InUse: another
  // connection holds `id` and still answers (it is pinged), or has stopped answering but logged
  // in with another key; a silent holder's ID passes to a login with the holder's own key.
  Login login(const std::shared_ptr<Peer>& peer, const std::string& id, const std::string& key_hash);
  void logout(Peer& peer);
  std::shared_ptr<Peer> find(const std::string& id) const;
  // Notes the use of every held ID and rewrites the state file.
  void save_bindings();

 private:
  std::map<std::string, std::weak_ptr<Peer>> peers_;
  Bindings bindings_;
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
