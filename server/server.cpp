#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "relay.h"

namespace zvr::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds writing a page file to a browser.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// Bounds the closing of a connection the relay ends (its client has this long to go).
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// Beyond this a message is not even read to its end: the connection is closed (1009).
constexpr size_t kHardLimitFactor = 16;
// What one queued message costs besides its text (queue slot, string header, sender handle).
constexpr size_t kItemOverhead = 96;
// Pause after a failed accept (out of descriptors...), doubled up to the maximum while it fails.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(50);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);
// How often memory freed by ended connections is handed back to the system.
constexpr auto kTrimPeriod = std::chrono::seconds(10);
// How often the state file is rewritten with the times the bound IDs were last used.
constexpr auto kSavePeriod = std::chrono::hours(1);
// How often the state file's upkeep looks whether its writer, having failed, wants it rewritten.
constexpr auto kStateCheck = std::chrono::seconds(2);
// Largest piece read at once from a logged-in connection.
constexpr size_t kReadPiece = 64 * 1024;
// A read buffer larger than this after a message is handed back, not kept for the next one.
constexpr size_t kKeptReadBuffer = 16 * 1024;
// Refused messages a connection may send at once, and then a second; past that it is closed.
constexpr double kRefusalBurst = 10, kRefusalsPerSecond = 1;
// Slices of a compaction the writer may have yet to write before the next one is formatted.
constexpr size_t kCompactionBacklog = 8;
constexpr auto kCompactionPause = std::chrono::milliseconds(1), kCompactionWait = std::chrono::milliseconds(5);

// What a connection may make the relay parse, in bytes a second after a burst, and what all the
// connections of one address (an IPv6 /64) may. Signaling is small (an offer is about 10 KB, a log
// reply a few) and never comes near either. A light frame (at most kLightFrame, from a connection
// that has not read more than that beyond its refill) waits for its address only once the address
// is overdrawn by half its burst: a neighbour's flood of large frames does not hold up a call,
// and a flood of small ones on fresh connections is paced all the same. An address is overdrawn
// by its burst at most, so nobody on it waits longer than burst / rate.
constexpr double kConnectionBytesPerSecond = 1024 * 1024, kConnectionByteBurst = 4 * 1024 * 1024;
constexpr double kAddressBytesPerSecond = 4 * 1024 * 1024, kAddressByteBurst = 16 * 1024 * 1024;
constexpr double kLightFrame = 64 * 1024;
// Addresses whose byte budgets are kept before full ones are forgotten.
constexpr size_t kAddressBudgetsKept = 1024;

// A budget of bytes read: refilled at its rate up to its burst; reading may take it below zero,
// and then its connection waits until it is back at zero.
struct ByteBucket {
  double tokens, rate, burst;
  Clock::time_point at = Clock::now();
  void refill(Clock::time_point now) {
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - at).count() * rate);
    at = now;
  }
  // Seconds until it holds `floor` again.
  double wait(double floor = 0) const { return tokens < floor ? (floor - tokens) / rate : 0; }
};

class Link;

struct Shared {
  Shared(const Options& o, asio::io_context& io)
      : options(o),
        registry(Bindings(o.state_file, o.binding_lifetime, o.max_bindings),
                 Registry::Limits{o.require_key, o.new_ids_per_minute}),
        state_wake(io) {}

  Options options;
  Registry registry;
  std::shared_ptr<ssl::context> tls;
  size_t held = 0;                      // message bytes of all connections: queued and arriving
  size_t ended = 0;                     // connections ended since memory was last handed back
  std::unordered_set<Link*> links;      // open connections, to find the one holding most
  uint64_t serials = 0;                 // numbers of connections
  asio::steady_timer state_wake;        // wakes the state file's upkeep for a compaction
  std::unordered_map<std::string, ByteBucket> address_bytes;  // bytes read per address

  ByteBucket& address_budget(const std::string& address) {
    const auto now = Clock::now();
    if (address_bytes.size() >= kAddressBudgetsKept) {
      for (auto it = address_bytes.begin(); it != address_bytes.end();) {
        it->second.refill(now);
        it = it->second.tokens >= it->second.burst ? address_bytes.erase(it) : std::next(it);
      }
    }
    auto& b = address_bytes.try_emplace(address, ByteBucket{kAddressByteBurst, kAddressBytesPerSecond, kAddressByteBurst})
                  .first->second;
    b.refill(now);
    return b;
  }
};

// One logged-in-or-not connection apart from its socket: the queue of what it has yet to
// receive (bounded per sender, per connection and across the relay), and whether it still answers.
// What waits in a queue counts against its sender: a flood is pushed back on whoever sends it, and
// its receiver is dropped only when it stops reading.
class Link : public Peer {
 public:
  Link(std::shared_ptr<Shared> shared, const asio::any_io_executor& ex, Clock::time_point login_by)
      : shared_(std::move(shared)),
        serial_(++shared_->serials),
        wake_(ex),
        watch_(ex),
        pause_(ex),
        last_heard_(Clock::now()),
        login_by_(login_by) {
    shared_->links.insert(this);
  }
  ~Link() override { shared_->links.erase(this); }

  Delivery deliver(std::string text, const std::shared_ptr<Peer>& from) override {
    if (stopped_ || closing_) return Delivery::Gone;
    const Options& o = shared_->options;
    const size_t cost = text.size() + kItemOverhead;
    // Every Peer of the relay is a Link. The relay's own replies count against their receiver.
    Link* sender = from ? static_cast<Link*>(from.get()) : this;
    if (from) {
      const size_t share = share_of(sender->serial_);
      // One sender may have about a quarter of the queue here, and always one message of the
      // largest size; past the queue's size only a sender with little queued here gets in.
      bool over = share + cost > std::max(o.max_queue / 4, o.max_message + kItemOverhead + 1024);
      if (!over && queued_ + cost > o.max_queue) over = share > o.max_queue / 16 || queued_ + cost > 2 * o.max_queue;
      if (over) {
        if (reading()) return Delivery::Busy;
        stop(from.get());  // it does not read: it would only grow the relay's memory
        return Delivery::Gone;
      }
    }
    while (shared_->held + cost > o.max_memory) {
      Link* victim = largest_holder();
      if (!victim) break;
      victim->stop(victim == this ? from.get() : nullptr);
      if (victim == this) return Delivery::Gone;
      if (victim == sender) return Delivery::Busy;
    }
    queue_.push_back({std::move(text), from, sender->serial_});
    queued_ += cost;
    shared_->held += cost;
    add_share(sender->serial_, cost);
    sender->sent_ += cost;
    wake_.cancel();
    return Delivery::Queued;
  }

  void close_after_flush() override {
    closing_ = true;
    closing_since_ = Clock::now();
    wake_.cancel();
    watch_.cancel();  // its deadline is now the closing one
  }

  void drop() override { stop(nullptr); }

  bool answering() const override {
    return !ping_sent_ || Clock::now() - *ping_sent_ < shared_->options.ping_timeout / 2;
  }

  void probe() override {
    if (stopped_ || ping_sent_) return;
    send_ping();
    watch_.cancel();  // its deadline is now the ping's
  }

 protected:
  struct Item {
    std::string text;
    std::weak_ptr<Peer> from;
    uint64_t sender = 0;  // serial of the connection the text counts against
  };

  // Whether it has taken the message being written within the ping timeout (or has none).
  bool reading() const { return !writing_ || Clock::now() - writing_since_ < shared_->options.ping_timeout; }

  size_t share_of(uint64_t sender) const {
    for (const auto& [s, bytes] : shares_)
      if (s == sender) return bytes;
    return 0;
  }
  void add_share(uint64_t sender, size_t cost) {
    for (auto& [s, bytes] : shares_)
      if (s == sender) return void(bytes += cost);
    shares_.emplace_back(sender, cost);
  }
  // A queued text is written or dropped: it no longer counts against its sender.
  void uncount(const std::weak_ptr<Peer>& from, uint64_t sender, size_t cost) {
    for (auto it = shares_.begin(); it != shares_.end(); ++it) {
      if (it->first != sender) continue;
      it->second -= cost;
      if (it->second == 0) shares_.erase(it);
      break;
    }
    Link* s = sender == serial_ ? this : nullptr;
    if (!s)
      if (auto p = from.lock()) s = static_cast<Link*>(p.get());
    if (s) s->sent_ -= cost;
  }

  virtual void close_socket() = 0;

  // Any frame from the client, data or control, shows that it is there.
  void heard() {
    last_heard_ = Clock::now();
    ping_sent_.reset();
  }

  void send_ping() {
    ping_sent_ = Clock::now();
    ping_wanted_ = true;
    wake_.cancel();
  }

  // Ends the connection at once: frees its ID, descriptor and queue, and tells whoever sent what
  // it will now never receive (once each; `told` is being told by its caller).
  void stop(const Peer* told) {
    if (stopped_) return;
    stopped_ = true;
    ++shared_->ended;
    shared_->registry.logout(*this);
    shared_->links.erase(this);
    std::vector<std::shared_ptr<Peer>> senders;
    auto add = [&](const std::weak_ptr<Peer>& w) {
      auto p = w.lock();
      if (p && p.get() != told && p.get() != this && std::find(senders.begin(), senders.end(), p) == senders.end())
        senders.push_back(std::move(p));
    };
    for (const auto& item : queue_) {
      add(item.from);
      uncount(item.from, item.sender, item.text.size() + kItemOverhead);
    }
    if (writing_) {
      add(inflight_from_);
      uncount(inflight_from_, inflight_sender_, inflight_cost_);
      inflight_cost_ = 0;
    }
    queue_.clear();
    shared_->held -= queued_ + reading_;
    queued_ = 0;
    reading_ = 0;
    close_socket();
    wake_.cancel();
    watch_.cancel();
    pause_.cancel();
    for (const auto& s : senders) s->deliver(error_message(kTargetOffline), nullptr);
  }

  void release(size_t cost) {
    uncount(inflight_from_, inflight_sender_, cost);
    inflight_cost_ = 0;
    queued_ -= cost;
    shared_->held -= cost;
  }

  // Counts the read buffer of a message still arriving (its capacity: what it really holds).
  // False when this connection was dropped to stay under the relay's memory cap.
  bool hold_reading(size_t bytes) {
    if (stopped_) return false;
    shared_->held = shared_->held - reading_ + bytes;
    reading_ = bytes;
    while (shared_->held > shared_->options.max_memory) {
      Link* victim = largest_holder();
      if (!victim) break;
      victim->stop(nullptr);
      if (victim == this) return false;
    }
    return true;
  }

  // What this connection makes the relay hold: its message still arriving, and its messages
  // queued for others.
  size_t holding() const { return reading_ + sent_; }
  Link* largest_holder() const {
    Link* best = nullptr;
    for (Link* l : shared_->links)
      if (l->holding() > 0 && (!best || l->holding() > best->holding())) best = l;
    return best;
  }

  // Pings a silent client, drops one that leaves a ping unanswered or stalls a write, or that
  // has not logged in by its deadline.
  asio::awaitable<void> watch_loop() {
    const auto interval = shared_->options.ping_interval, timeout = shared_->options.ping_timeout;
    while (!stopped_) {
      auto now = Clock::now();
      if (!logged_in_ && now >= login_by_) break;
      Clock::time_point next;
      if (ping_sent_) {
        if (now - *ping_sent_ >= timeout) break;
        next = *ping_sent_ + timeout;
      } else if (now - last_heard_ >= interval) {
        send_ping();
        continue;
      } else {
        next = last_heard_ + interval;
      }
      if (closing_) {
        auto end = closing_since_ + kCloseTimeout;
        if (now >= end) break;
        next = std::min(next, end);
      }
      if (writing_) {
        auto stalled = writing_since_ + interval + timeout;
        if (now >= stalled) break;
        next = std::min(next, stalled);
      }
      if (!logged_in_) next = std::min(next, login_by_);
      watch_.expires_at(next);
      co_await watch_.async_wait(as_tuple(use_awaitable));
    }
    stop(nullptr);
  }

  std::shared_ptr<Shared> shared_;
  const uint64_t serial_;
  std::deque<Item> queue_;
  std::vector<std::pair<uint64_t, size_t>> shares_;  // queued bytes per sender
  size_t sent_ = 0;  // bytes of its own messages (and of the relay's replies to it) queued anywhere
  uint64_t inflight_sender_ = 0;
  size_t inflight_cost_ = 0;
  size_t queued_ = 0;   // bytes (with overhead) of queue_ and of the message being written
  size_t reading_ = 0;  // bytes of the read buffer
  asio::steady_timer wake_;   // wakes the writer
  asio::steady_timer watch_;  // the watchdog's next deadline
  asio::steady_timer pause_;  // the reader's wait for its byte budget
  Clock::time_point last_heard_;
  Clock::time_point login_by_;
  bool logged_in_ = false;  // once: a later failed login does not give the deadline back
  std::optional<Clock::time_point> ping_sent_;  // unanswered ping
  bool ping_wanted_ = false;
  bool writing_ = false;
  Clock::time_point writing_since_;
  std::weak_ptr<Peer> inflight_from_;
  bool closing_ = false;
  Clock::time_point closing_since_;
  bool stopped_ = false;
};

template <class Stream>
class WsPeer final : public Link, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  WsPeer(std::shared_ptr<Shared> shared, websocket::stream<Stream> ws, Clock::time_point login_by,
         std::vector<std::pair<std::string, double>> remote)
      : Link(shared, ws.get_executor(), login_by),
        ws_(std::move(ws)),
        tokens_(shared_->options.max_per_second),
        last_refill_(Clock::now()),
        refusals_(kRefusalBurst),
        last_refusal_(Clock::now()) {
    budgets = std::move(remote);
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    co_await (read_loop() && write_loop() && watch_loop());
  }

 private:
  void close_socket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  bool take_token() {
    auto now = Clock::now();
    double rate = shared_->options.max_per_second;
    tokens_ = std::min(rate, tokens_ + std::chrono::duration<double>(now - last_refill_).count() * rate);
    last_refill_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // False when the connection has refused messages to spare no more; `cost` may take it below zero.
  bool take_refusal(double cost) {
    auto now = Clock::now();
    refusals_ = std::min(kRefusalBurst,
                         refusals_ + std::chrono::duration<double>(now - last_refusal_).count() * kRefusalsPerSecond);
    last_refusal_ = now;
    if (refusals_ < 1) return false;
    refusals_ -= cost;
    return true;
  }

  ByteBucket& address_bytes() { return shared_->address_budget(budgets.empty() ? std::string() : budgets.front().first); }

  // Every byte read costs the connection and its address, whatever becomes of the message.
  void charge(size_t bytes) {
    bytes_.refill(Clock::now());
    bytes_.tokens -= static_cast<double>(bytes);
    ByteBucket& address = address_bytes();
    address.tokens = std::max(-address.burst, address.tokens - static_cast<double>(bytes));
  }

  // Before a frame of `bytes` is parsed: waits, reading nothing more (the sender's writes back up),
  // while the connection's byte budget, or its address's (see kLightFrame), is overdrawn. False
  // once the connection has ended meanwhile.
  asio::awaitable<bool> pace(size_t bytes) {
    const bool light = static_cast<double>(bytes) <= kLightFrame;
    for (;;) {
      bytes_.refill(Clock::now());
      const ByteBucket& address = address_bytes();
      const bool heavy = !light || bytes_.tokens < bytes_.burst - kLightFrame;
      const double wait = std::max(bytes_.wait(), address.wait(heavy ? 0 : -address.burst / 2));
      if (wait <= 0) co_return !stopped_;
      pause_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)));
      co_await pause_.async_wait(as_tuple(use_awaitable));
      if (stopped_) co_return false;
    }
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    while (!stopped_) {
      buffer.clear();
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      if (!hold_reading(buffer.capacity())) co_return;
      bool too_large = false;
      size_t read_bytes = 0;
      do {
        // Before its login a connection may send only a small message: anything larger ends it,
        // so a stranger holds a kilobyte here, not a message's worth.
        const bool in = logged_in_;
        const size_t limit = in ? shared_->options.max_message : kMaxLoginMessage;
        const size_t piece = in ? kReadPiece : limit + 1 - buffer.size();
        auto [ec, n] = co_await ws_.async_read_some(buffer, piece, as_tuple(use_awaitable));
        if (ec || stopped_) {
          stop(nullptr);
          co_return;
        }
        heard();
        read_bytes += n;
        if (buffer.size() > limit) {
          if (!in) {
            stop(nullptr);
            co_return;
          }
          too_large = true;
          buffer.clear();
        }
        if (!hold_reading(buffer.capacity())) co_return;
      } while (!ws_.is_message_done());
      charge(read_bytes);
      if (closing_) continue;  // refused: only the closing handshake is left
      if (!co_await pace(read_bytes)) co_return;
      bool allowed = take_token();
      if (!allowed) {
        // One notice per burst, not one per dropped message.
        if (!rate_noticed_) deliver(error_message(kRateLimited), nullptr);
        rate_noticed_ = true;
        continue;
      }
      rate_noticed_ = false;
      double refused = 1;
      if (too_large) {
        deliver(error_message(kTooLarge), nullptr);
      } else if (!ws_.got_text()) {
        deliver(error_message(kInvalidMessage), nullptr);
      } else {
        refused = handle_text(shared_->registry, this->shared_from_this(),
                              std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
      }
      if (!id.empty()) logged_in_ = true;
      // What the relay refuses (or cannot deliver) still costs it a read and a check: beyond a
      // few, the connection ends, and whatever it still sends is only read away until it has gone.
      // A large refused frame costs as many refusals as the small ones it could have been.
      if (refused > 0) refused = std::max(refused, static_cast<double>(read_bytes) / kRefusalUnit);
      if (refused > 0 && !closing_ && !take_refusal(refused)) {
        deliver(error_message(kTooManyRefused), nullptr);
        close_after_flush();
      }
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      if (stopped_) co_return;
      beast::error_code ec;
      if (ping_wanted_) {
        ping_wanted_ = false;
        std::tie(ec) = co_await ws_.async_ping({}, as_tuple(use_awaitable));
      } else if (!queue_.empty()) {
        // The text being written stays here, out of the queue, until the write is over.
        inflight_ = std::move(queue_.front().text);
        inflight_from_ = std::move(queue_.front().from);
        inflight_sender_ = queue_.front().sender;
        inflight_cost_ = inflight_.size() + kItemOverhead;
        queue_.pop_front();
        writing_ = true;
        writing_since_ = Clock::now();
        ws_.text(true);
        std::size_t n = 0;
        std::tie(ec, n) = co_await ws_.async_write(asio::buffer(inflight_), as_tuple(use_awaitable));
        writing_ = false;
        if (!stopped_) release(inflight_.size() + kItemOverhead);
        inflight_.clear();
        inflight_.shrink_to_fit();
        inflight_from_.reset();
      } else if (closing_) {
        // Everything queued has gone out. A closing handshake here would contend with the read
        // that is always pending (and can stall until its timeout), so end the byte stream: the
        // client sees the end after the last message, closes, and the read loop ends.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      } else {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(as_tuple(use_awaitable));
        continue;
      }
      if (ec) {
        stop(nullptr);
        co_return;
      }
    }
  }

  websocket::stream<Stream> ws_;
  std::string inflight_;
  double tokens_;
  Clock::time_point last_refill_;
  bool rate_noticed_ = false;
  double refusals_;
  Clock::time_point last_refusal_;
  ByteBucket bytes_{kConnectionByteBurst, kConnectionBytesPerSecond, kConnectionByteBurst};
};

bool origin_allowed(const Options& options, const http::request<http::string_body>& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;  // native clients send none
  std::string_view origin(it->value().data(), it->value().size());
  for (const auto& allowed : options.allowed_origins)
    if (allowed == origin) return true;
  return false;
}

template <class Body>
http::response<http::string_body> plain_response(const http::request<Body>& req, http::status status,
                                                 std::string text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> static_response(const Options& options,
                                                  const http::request<http::string_body>& req) {
  if (!options.static_dir) return plain_response(req, http::status::not_found, "Not found\n");
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return plain_response(req, http::status::method_not_allowed, "Method not allowed\n");
  auto file = resolve_static(*options.static_dir, req.target());
  if (!file) return plain_response(req, http::status::not_found, "Not found\n");
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  if (!in && !in.eof()) return plain_response(req, http::status::internal_server_error, "Read error\n");
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, mime_type(*file));
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
  std::error_code fs_ec;
  if (*file == std::filesystem::canonical(*options.static_dir, fs_ec) / "index.html")
    res.body() = with_signaling_url(body.str());
  else
    res.body() = body.str();
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    auto size = res.body().size();
    res.body().clear();
    res.content_length(size);
  }
  return res;
}

// `login_by`: when the connection must have logged in (or be gone).
template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<Shared> shared, Stream stream, Clock::time_point login_by) {
  beast::flat_buffer buffer;
  for (;;) {
    // Waiting for a request is being idle: bounded like a login.
    beast::get_lowest_layer(stream).expires_after(shared->options.login_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    // Errors end the connection as values: nothing here throws for a client that goes away.
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (read_ec) co_return;
    auto req = parser.release();
    std::string_view path(req.target().data(), req.target().size());
    path = path.substr(0, path.find('?'));

    if (websocket::is_upgrade(req)) {
      http::response<http::string_body> refusal;
      if (path != "/ws") refusal = plain_response(req, http::status::not_found, "Not found\n");
      else if (!origin_allowed(shared->options, req))
        refusal = plain_response(req, http::status::forbidden, "Origin not allowed\n");
      if (refusal.result() != http::status::ok) {
        refusal.keep_alive(false);
        co_await http::async_write(stream, refusal, as_tuple(use_awaitable));
        co_return;
      }
      beast::get_lowest_layer(stream).expires_never();
      websocket::stream<Stream> ws(std::move(stream));
      // Liveness is the relay's own (pings, queue limits); this bounds opening and closing only.
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = kCloseTimeout;
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws.set_option(timeouts);
      ws.read_message_max(shared->options.max_message * kHardLimitFactor);
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "zvr_relay"); }));
      auto [accept_ec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
      if (accept_ec) co_return;
      boost::system::error_code remote_ec;
      auto remote = beast::get_lowest_layer(ws).socket().remote_endpoint(remote_ec);
      auto peer = std::make_shared<WsPeer<Stream>>(shared, std::move(ws), login_by,
                                                   remote_ec ? std::vector<std::pair<std::string, double>>()
                                                             : budget_prefixes(remote.address()));
      co_await peer->run();
      co_return;
    }

    auto res = static_response(shared->options, req);
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    login_by = Clock::now() + shared->options.login_timeout;  // a socket may follow on this connection
    auto [write_ec, write_n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
    if (write_ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket) {
  try {
    const auto login_by = Clock::now() + shared->options.login_timeout;
    if (!shared->tls) {
      co_await serve_http(shared, beast::tcp_stream(std::move(socket)), login_by);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *shared->tls);
    beast::get_lowest_layer(stream).expires_after(shared->options.login_timeout);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (ec) co_return;
    co_await serve_http(shared, std::move(stream), login_by);
  } catch (const std::exception&) {
    // A broken or refused connection concerns that client only.
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared, tcp::acceptor acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  auto backoff = kAcceptPauseMin;
  bool failing = false;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors (or memory): the waiting client stays in the backlog. Retrying at once
      // would spin; wait for connections to end and free some.
      if (!failing) std::fprintf(stderr, "zvr_relay: cannot accept (%s); retrying\n", ec.message().c_str());
      failing = true;
      pause.expires_after(backoff);
      co_await pause.async_wait(as_tuple(use_awaitable));
      backoff = std::min(backoff * 2, kAcceptPauseMax);
      continue;
    }
    if (failing) std::fprintf(stderr, "zvr_relay: accepting again\n");
    failing = false;
    backoff = kAcceptPauseMin;
    asio::co_spawn(acceptor.get_executor(), serve_connection(shared, std::move(socket)), asio::detached);
  }
}

// The allocator keeps what ended connections freed; without this the relay's footprint would
// follow its peak number of connections rather than its current one.
asio::awaitable<void> trim_loop(std::shared_ptr<Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTrimPeriod);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    if (shared->ended == 0) continue;
    shared->ended = 0;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
}

// Keeps the state file compact: a compaction every hour (it writes the times of use too) and
// whenever the file has grown well past the table. The table is formatted a slice at a time, with
// messages forwarded in between; the writing is the writer thread's.
asio::awaitable<void> state_loop(std::shared_ptr<Shared> shared) {
  auto& bindings = shared->registry.bindings();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bindings.on_compaction_due = [&wake = shared->state_wake] { wake.cancel(); };
  auto next_save = Clock::now() + kSavePeriod;
  for (;;) {
    if (bindings.compaction_due()) {
      // A slice takes well under a millisecond; the pause after it leaves the thread to messages
      // most of the time, and the writer time to keep up.
      while (bindings.compact_step()) {
        pause.expires_after(bindings.writer_backlog() > kCompactionBacklog ? kCompactionWait : kCompactionPause);
        co_await pause.async_wait(as_tuple(use_awaitable));
      }
    }
    shared->state_wake.expires_at(std::min(next_save, Clock::now() + kStateCheck));
    auto [ec] = co_await shared->state_wake.async_wait(as_tuple(use_awaitable));
    if (ec && ec != asio::error::operation_aborted) co_return;
    if (Clock::now() >= next_save) {
      shared->registry.save_bindings();
      next_save = Clock::now() + kSavePeriod;
    }
  }
}

}  // namespace

void start(asio::io_context& io, const Options& options,
           std::function<void(const tcp::endpoint&)> on_listening) {
  auto shared = std::make_shared<Shared>(options, io);
  if (options.cert_file || options.key_file) {
    if (!options.cert_file || !options.key_file) throw std::runtime_error("--cert and --key go together");
    shared->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    shared->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    shared->tls->use_certificate_chain_file(*options.cert_file);
    shared->tls->use_private_key_file(*options.key_file, ssl::context::pem);
  }
  tcp::acceptor acceptor(io);
  acceptor.open(options.listen.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(options.listen);
  acceptor.listen();
  if (on_listening) on_listening(acceptor.local_endpoint());
  asio::co_spawn(io, accept_loop(shared, std::move(acceptor)), asio::detached);
  asio::co_spawn(io, trim_loop(shared), asio::detached);
  asio::co_spawn(io, state_loop(shared), asio::detached);
}

}  // namespace zvr::relay
