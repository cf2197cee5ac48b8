// The signaling relay: participants log in under a device ID and exchange JSON messages by naming
// the ID of the receiver. One thread; every connection is a reader, a writer and a watchdog.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // Bindings kept at most; past this (every binding used within a day), logins that would need a new
  // one are refused with a time to try again.
  size_t max_bindings = 1000000;
  // Logins without a key are refused (every client of ours sends one); otherwise they are served
  // under IDs that no key owns.
  bool require_key = false;
  // New IDs bound (or marked as used without a key) per remote address per minute (see Registry).
  double new_ids_per_minute = 10;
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
inline constexpr const char* kKeyRequired = "Login refused: a device key is required";
inline constexpr const char* kTargetBusy = "Target busy: message dropped";
inline constexpr const char* kTooManyRefused = "Too many refused messages";
// A login that needs a new binding the relay cannot make now: "<prefix>N s".
inline constexpr const char* kNewIdsDeferred = "Login refused: too many new devices from this network, try again in ";
inline constexpr const char* kTableFullDeferred = "Login refused: no room for new devices, try again in ";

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

// What became of a message handed to a receiver.
enum class Delivery {
  Queued,
  Busy,  // the sender has as much queued for this receiver as it may: the message is dropped
  Gone,  // the receiver is gone, or was dropped for not reading
};

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text frame sent by `from` (null: the relay's own).
  virtual Delivery deliver(std::string text, const std::shared_ptr<Peer>& from = nullptr) = 0;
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
  // The budgets of new IDs this connection draws on (see budget_prefixes); the first is its address.
  std::vector<std::pair<std::string, double>> budgets;
};

// The address prefixes whose budgets a connection from `a` draws on, each with its size relative to
// one address's: an IPv4 address alone; for IPv6 its /64 (one subscriber), /56 (twice) and /48
// (four times): a site or a routed prefix is one budget however many /64s it spreads over.
std::vector<std::pair<std::string, double>> budget_prefixes(const boost::asio::ip::address& a);

// The device key of a login: a random secret of the device, at least 128 bits written as 32 to 128
// characters of A-Z a-z 0-9 '-' '_'. The relay keeps only its SHA-256 (hex), never the key.
bool valid_key(std::string_view key);
std::string key_hash(std::string_view key);

// One line of the state file: "<id> <key hash, hex, or - for an ID used without a key> <last use,
// Unix seconds> <checksum>\n". The checksum (FNV-1a of what precedes it, 8 hex digits) tells a
// whole line from a cut one, or from a cut one that the next line was appended to.
struct StateRecord {
  std::string id;
  std::string hash;  // empty: the ID was used without a key
  long long seconds = 0;
  bool operator==(const StateRecord&) const = default;
};
inline constexpr size_t kMaxStateLine = 256;
std::string format_state_line(const StateRecord& record);  // with its newline
// nullopt for anything but a whole record (without its newline). Also reads the older lines
// without a checksum ("<id> <hash> <seconds>").
std::optional<StateRecord> parse_state_line(std::string_view line);

class StateWriter;

// Which device key (by hash) owns which ID, and which IDs were used without a key lately. The
// first login with a key binds an unbound ID to it; an ID used without a key is marked so, and no
// key can bind it until the mark lapses. Entries last while the ID is used and lapse after
// `lifetime` without use. At most `max_bindings` entries: a full table makes room by dropping the
// entry unused for longest, provided it has not been used for kRecentUse.
//
// With a file, a writer thread appends every new entry (synced) and now and then writes the whole
// table to a fresh file that replaces the old one (compaction); the relay's thread only formats
// the table into text, a slice at a time (compact_step), so forwarding never waits for a disk.
class Bindings {
 public:
  using Clock = std::chrono::system_clock;
  // An entry used within this long is never dropped to make room.
  static constexpr std::chrono::hours kRecentUse{24};

  // Reads the file when it exists, skipping lines that are not whole records (said on stderr).
  // Throws std::runtime_error when it exists but cannot be read, is a symbolic link, cannot be
  // created, or is in use by another relay: a relay that forgot its bindings would hand IDs to
  // anyone.
  Bindings(std::optional<std::filesystem::path> file, std::chrono::hours lifetime, size_t max_bindings);
  ~Bindings();
  Bindings(Bindings&&) noexcept;
  Bindings& operator=(Bindings&&) = delete;

  enum class Kind { None, Key, Keyless };
  struct Owner {
    Kind kind = Kind::None;
    std::string hash;  // for Key
  };
  Owner owner(const std::string& id, Clock::time_point now = Clock::now());
  // Records a new entry for an ID that has none: false when the table is full of entries in
  // recent use.
  bool bind(const std::string& id, const std::string& hash, Clock::time_point now = Clock::now());
  bool mark_keyless(const std::string& id, Clock::time_point now = Clock::now());
  // Notes the use of an ID's entry, if it has one.
  void touch(const std::string& id, Clock::time_point now = Clock::now());
  // Forgets an ID's entry; true when it had one.
  bool release(const std::string& id);
  // Seconds until a full table can make room (its least recently used entry passes kRecentUse).
  long long seconds_until_room(Clock::time_point now = Clock::now()) const;
  size_t size() const { return entries_.size(); }

  // Whether the file has grown well past what is held, or `force`d by start_compaction().
  bool compaction_due() const;
  void start_compaction() { compaction_wanted_ = true; }
  // Formats the next slice of the table for the writer; false once the whole table is handed over.
  bool compact_step(Clock::time_point now = Clock::now());
  // Slices handed to the writer that it has not written yet (the caller waits when many are).
  size_t writer_backlog() const;
  // Waits until the writer has written everything handed to it; false when something failed.
  bool flush();
  // Called (on the relay's thread) when a compaction becomes due.
  std::function<void()> on_compaction_due;

 private:
  struct Entry;
  using Item = std::pair<const std::string, Entry>;
  struct Entry {
    std::array<unsigned char, 32> hash{};
    long long last_used = 0;
    bool keyless = false;
    Item* older = nullptr;
    Item* newer = nullptr;
  };
  void load();
  bool add(const std::string& id, const std::string& hash, bool keyless, long long now);
  void unlink(Item* item);
  void link_newest(Item* item);
  void erase(std::map<std::string, Entry, std::less<>>::iterator it);
  bool lapsed(const Entry& e, long long now) const { return now - e.last_used > lifetime_; }
  void line(std::string& out, const Item& item) const;
  void append(const Item& item);

  std::optional<std::filesystem::path> file_;
  long long lifetime_;  // seconds
  size_t max_;
  std::map<std::string, Entry, std::less<>> entries_;
  Item* oldest_ = nullptr;  // least recently used first
  Item* newest_ = nullptr;
  std::unique_ptr<StateWriter> writer_;
  int lock_fd_ = -1;
  size_t lines_ = 0;  // lines in the file (as far as this relay knows)
  bool compaction_wanted_ = false;
  bool compacting_ = false;
  std::string cursor_;       // last ID handed to the writer in this compaction
  size_t snapshot_lines_ = 0, appended_meanwhile_ = 0;
  bool full_noted_ = false;
};

// Who is logged in under which ID. A live login keeps its ID; a bound ID takes only its key, and an
// ID used without a key lately takes no key.
struct RegistryLimits {
  bool require_key = false;
  double new_ids_per_minute = 10;  // per remote address, a minute's worth at once (at least kNewIdBurst)
};

class Registry {
 public:
  using Limits = RegistryLimits;
  // New entries at once from one address (scaled by the prefix's size, see budget_prefixes): a
  // minute's worth, and at least this many, so that an operator who raises the rate for a proxy
  // full of clients also lets a wave of them in at once.
  static constexpr double kNewIdBurst = 10;
  double new_id_burst() const { return std::max(kNewIdBurst, limits_.new_ids_per_minute); }

  explicit Registry(Bindings bindings, Limits limits = {}) : bindings_(std::move(bindings)), limits_(limits) {}

  enum class Login { Accepted, InUse, Bound, KeyRequired, Deferred };
  struct Answer {
    Login result = Login::Accepted;
    long long retry_seconds = 0;  // Deferred: when a new entry can be made
    bool table_full = false;      // Deferred: by a full table rather than the address's budget
  };
  // Bound: `id` is bound to another key than `key_hash` (empty: no key), or was used without a key
  // within the binding lifetime and `key_hash` is not empty. InUse: another connection holds `id`
  // and still answers (it is pinged), or has stopped answering but logged in with another key; a
  // silent holder's ID passes to a login with the holder's own key. Deferred: the login needs a new
  // entry and its address (at some prefix) has spent its budget, or the table is full of entries in
  // recent use. No login is ever served without its entry: an ID in use always belongs to someone.
  Answer login(const std::shared_ptr<Peer>& peer, const std::string& id, const std::string& key_hash);
  void logout(Peer& peer);
  std::shared_ptr<Peer> find(const std::string& id) const;
  // Notes the use of every held ID and asks for a compaction, which writes those times.
  void save_bindings();
  Bindings& bindings() { return bindings_; }

 private:
  struct Bucket {
    double tokens, scale;
    std::chrono::steady_clock::time_point at;
  };
  // Seconds until every budget of `peer` holds a new ID (0: now); take_new_id spends them.
  double new_id_wait(const Peer& peer);
  void take_new_id(const Peer& peer);
  Bucket& bucket(const std::string& prefix, double scale);
  void refill(Bucket& b, std::chrono::steady_clock::time_point now) const;

  std::map<std::string, std::weak_ptr<Peer>> peers_;
  Bindings bindings_;
  Limits limits_;
  std::unordered_map<std::string, Bucket> addresses_;
  size_t addresses_pruned_at_ = 1024;
};

// What the relay does with one text message from `peer`: replies and forwards go through
// Peer::deliver. Returns what the message costs the connection's budget of refusals: 0 for one
// served, 1 for one refused, kOfflineCost for one answered "Target offline". The reader makes a
// refused frame cost at least its size in kRefusalUnit: a controller's offer and candidates to a
// host that is away cost about one refusal, one large object to nobody costs the whole burst.
inline constexpr double kOfflineCost = 1.0 / 16, kRefusalUnit = 16 * 1024;
double handle_text(Registry& registry, const std::shared_ptr<Peer>& peer, std::string_view text);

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
