#include "signaling/signaling_transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "util/channels.h"

namespace zvr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Each read step asks for at most this many bytes, so an oversized message holds at most the limit
// plus one piece in memory before it is dropped.
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kMessageHardLimit = 16 * 1024 * 1024;

template <class Next>
class BeastSocket final : public SignalingSocket {
 public:
  template <class... Args>
  explicit BeastSocket(std::shared_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<Frame> read(size_t max_message) override {
    buffer_.clear();
    bool oversized = false;
    // Reading goes on after the limit is passed so that the whole message is consumed and the next
    // read starts at a message boundary. From then on the buffer is cleared after every piece.
    do {
      co_await ws_.async_read_some(buffer_, kReadPiece, use_awaitable);
      if (oversized || buffer_.size() > max_message) {
        oversized = true;
        buffer_.clear();
      }
    } while (!ws_.is_message_done());
    Frame frame;
    frame.text = ws_.got_text();
    frame.oversized = oversized;
    if (!oversized) frame.data = beast::buffers_to_string(buffer_.data());
    co_return frame;
  }

  asio::awaitable<void> write_text(std::string_view text) override {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_awaitable);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // must outlive the stream
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

using PlainSocket = BeastSocket<beast::tcp_stream>;
using TlsSocket = BeastSocket<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
void set_client_options(Ws& ws) {
  // Past this the stream itself gives up with "message too big" and the connection ends;
  // below it an oversized message is only skipped (see read()).
  ws.read_message_max(kMessageHardLimit);
  // Beast's own handshake and idle timeouts and its keep-alive pings are turned off; the caller's
  // time limit and ping and pong timing stand in for them.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "zavro-host");
  }));
}

std::atomic<int> g_pending_lookups{0};

std::vector<tcp::endpoint> system_lookup(const std::string& host, const std::string& port) {
  asio::io_context io;  // a synchronous resolve calls the C library in this thread
  tcp::resolver resolver(io);
  std::vector<tcp::endpoint> out;
  for (const auto& r : resolver.resolve(host, port)) out.push_back(r.endpoint());
  return out;
}

struct LookupResult {
  std::vector<tcp::endpoint> endpoints;
  std::exception_ptr error;
};

}  // namespace

int pending_name_lookups() { return g_pending_lookups.load(); }

asio::awaitable<std::vector<tcp::endpoint>> lookup_endpoint(const SignalingEndpoint& ep, NameLookup lookup) {
  if (ep.host_is_ip) {
    // For an IP literal the port string is already decimal, so no lookup is needed.
    unsigned short port = static_cast<unsigned short>(std::stoul(ep.port));
    co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address(ep.host), port)};
  }
  if (!lookup) lookup = system_lookup;
  // fetch_add returns the count before this lookup, so up to kMaxPendingLookups run at once; the
  // next one undoes its increment and fails.
  if (g_pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    g_pending_lookups.fetch_sub(1);
    throw std::runtime_error("earlier name lookups of the signaling server have not finished");
  }
  auto channel = util::make_oneshot<LookupResult>();
  util::OneShotReceiver<LookupResult> answer = std::move(channel.second);
  // The thread gets its own copies of host and port and owns the sender, so it can finish after
  // the awaiting coroutine has gone.
  auto work = [done = std::move(channel.first), lookup = std::move(lookup), host = ep.host, port = ep.port]() mutable {
    LookupResult r;
    try {
      r.endpoints = lookup(host, port);
    } catch (...) {
      r.error = std::current_exception();
    }
    // The counter drops when the lookup itself ends, not when the answer is received, so abandoned
    // lookups stay counted until their thread returns.
    g_pending_lookups.fetch_sub(1);
    (void)done.send(std::move(r));  // nobody listens when the attempt was abandoned
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (...) {
    g_pending_lookups.fetch_sub(1);  // no thread: this lookup never ran
    throw;
  }
  // A cancellation (time limit, stop) ends this wait at once.
  std::optional<LookupResult> r = co_await answer.recv();
  if (!r) throw std::runtime_error("name lookup ended without an answer");
  if (r->error) std::rethrow_exception(r->error);
  co_return std::move(r->endpoints);
}

asio::awaitable<std::unique_ptr<SignalingSocket>> connect_signaling(const SignalingEndpoint& ep,
                                                                    const NameLookup& lookup) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> found = co_await lookup_endpoint(ep, lookup);
  std::vector<tcp::endpoint> addrs;
  for (const auto& e : found) {
    // Plain ws:// is only for this machine, also when a name resolves elsewhere.
    if (!ep.tls && !e.address().is_loopback()) continue;
    addrs.push_back(e);
  }
  // With TLS nothing is filtered, so on that path this is reached only when the lookup gave no
  // address at all.
  if (addrs.empty()) throw std::runtime_error("no loopback address for " + ep.host);

  if (!ep.tls) {
    auto sock = std::make_unique<PlainSocket>(nullptr, ex);
    co_await beast::get_lowest_layer(sock->ws()).async_connect(addrs, use_awaitable);
    set_client_options(sock->ws());
    co_await sock->ws().async_handshake(ep.host_header(), ep.target, use_awaitable);
    co_return sock;
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // SSL 2 and 3 and TLS 1.0 and 1.1 are switched off.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  // The socket holds the context as well, because the TLS stream uses it for its whole life.
  auto sock = std::make_unique<TlsSocket>(ctx, ex, *ctx);
  auto& tls = sock->ws().next_layer();
  // SNI carries names only, so an IP literal gets none; host-name verification still checks the
  // certificate against it.
  if (!ep.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()))
    throw std::runtime_error("cannot set the TLS server name");
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  co_await beast::get_lowest_layer(sock->ws()).async_connect(addrs, use_awaitable);
  co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);
  // The stream options are set only once TLS is up, just before the upgrade, as on the plain path.
  set_client_options(sock->ws());
  co_await sock->ws().async_handshake(ep.host_header(), ep.target, use_awaitable);
  co_return sock;
}

}  // namespace zvr
