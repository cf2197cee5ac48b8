#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "relay.h"

namespace zvr::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);
// Beyond this a message is not even read to its end: the connection is closed (1009).
constexpr size_t kHardLimitFactor = 16;

struct Shared {
  Options options;
  Registry registry;
  std::shared_ptr<ssl::context> tls;
};

template <class Stream>
class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  WsPeer(Shared& shared, websocket::stream<Stream> ws)
      : shared_(shared),
        ws_(std::move(ws)),
        outbox_(ws_.get_executor(), shared.options.max_pending),
        tokens_(shared.options.max_per_second),
        last_refill_(std::chrono::steady_clock::now()) {}

  void deliver(std::string text) override {
    if (!outbox_.try_send(boost::system::error_code{}, std::move(text))) {
      // A reader this far behind would only grow the relay's memory; it reconnects.
      outbox_.close();
    }
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    try {
      co_await (read_loop() || write_loop());
    } catch (const std::exception&) {
    }
    shared_.registry.logout(*this);
  }

 private:
  bool take_token() {
    auto now = std::chrono::steady_clock::now();
    double rate = shared_.options.max_per_second;
    tokens_ = std::min(rate, tokens_ + std::chrono::duration<double>(now - last_refill_).count() * rate);
    last_refill_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  asio::awaitable<void> read_loop() {
    const size_t limit = shared_.options.max_message;
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      bool too_large = false;
      do {
        co_await ws_.async_read_some(buffer, 64 * 1024, use_awaitable);
        if (buffer.size() > limit) {
          too_large = true;
          buffer.clear();
        }
      } while (!ws_.is_message_done());
      bool allowed = take_token();
      if (!allowed) {
        // One notice per burst, not one per dropped message.
        if (!rate_noticed_) deliver(error_message(kRateLimited));
        rate_noticed_ = true;
        continue;
      }
      rate_noticed_ = false;
      if (too_large) {
        deliver(error_message(kTooLarge));
        continue;
      }
      if (!ws_.got_text()) {
        deliver(error_message(kInvalidMessage));
        continue;
      }
      handle_text(shared_.registry, this->shared_from_this(),
                  std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      std::string text = co_await outbox_.async_receive(use_awaitable);
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(text), use_awaitable);
    }
  }

  Shared& shared_;
  websocket::stream<Stream> ws_;
  asio::experimental::channel<void(boost::system::error_code, std::string)> outbox_;
  double tokens_;
  std::chrono::steady_clock::time_point last_refill_;
  bool rate_noticed_ = false;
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
  res.body() = body.str();
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    auto size = res.body().size();
    res.body().clear();
    res.content_length(size);
  }
  return res;
}

template <class Stream>
asio::awaitable<void> serve_http(Shared& shared, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    auto req = parser.release();
    std::string_view path(req.target().data(), req.target().size());
    path = path.substr(0, path.find('?'));

    if (websocket::is_upgrade(req)) {
      http::response<http::string_body> refusal;
      if (path != "/ws") refusal = plain_response(req, http::status::not_found, "Not found\n");
      else if (!origin_allowed(shared.options, req))
        refusal = plain_response(req, http::status::forbidden, "Origin not allowed\n");
      if (refusal.result() != http::status::ok) {
        refusal.keep_alive(false);
        co_await http::async_write(stream, refusal, use_awaitable);
        co_return;
      }
      beast::get_lowest_layer(stream).expires_never();
      websocket::stream<Stream> ws(std::move(stream));
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws.read_message_max(shared.options.max_message * kHardLimitFactor);
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "zvr_relay"); }));
      co_await ws.async_accept(req, use_awaitable);
      auto peer = std::make_shared<WsPeer<Stream>>(shared, std::move(ws));
      co_await peer->run();
      co_return;
    }

    auto res = static_response(shared.options, req);
    co_await http::async_write(stream, res, use_awaitable);
    if (!res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_connection(Shared& shared, tcp::socket socket) {
  try {
    if (!shared.tls) {
      co_await serve_http(shared, beast::tcp_stream(std::move(socket)));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *shared.tls);
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
    co_await serve_http(shared, std::move(stream));
  } catch (const std::exception&) {
    // A broken or refused connection concerns that client only.
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors: keep serving the others
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(*shared, std::move(socket)), asio::detached);
  }
}

}  // namespace

void start(asio::io_context& io, const Options& options,
           std::function<void(const tcp::endpoint&)> on_listening) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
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
}

}  // namespace zvr::relay
