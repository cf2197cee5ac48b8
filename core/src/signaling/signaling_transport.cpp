#include "signaling/signaling_transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>

namespace zvr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

template <class Next>
class BeastSocket final : public SignalingSocket {
 public:
  template <class... Args>
  explicit BeastSocket(std::shared_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<Frame> read() override {
    buffer_.clear();
    co_await ws_.async_read(buffer_, use_awaitable);
    co_return Frame{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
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
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "zavro-host");
  }));
}

}  // namespace

asio::awaitable<std::unique_ptr<SignalingSocket>> connect_signaling(const SignalingEndpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(ep.host, ep.port, use_awaitable);
  std::vector<tcp::endpoint> addrs;
  for (const auto& r : results) {
    // Plain ws:// is only for this machine, also when a name resolves elsewhere.
    if (!ep.tls && !r.endpoint().address().is_loopback()) continue;
    addrs.push_back(r.endpoint());
  }
  if (addrs.empty()) throw std::runtime_error("no loopback address for " + ep.host);

  if (!ep.tls) {
    auto sock = std::make_unique<PlainSocket>(nullptr, ex);
    co_await beast::get_lowest_layer(sock->ws()).async_connect(addrs, use_awaitable);
    set_client_options(sock->ws());
    co_await sock->ws().async_handshake(ep.host_header(), ep.target, use_awaitable);
    co_return sock;
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  auto sock = std::make_unique<TlsSocket>(ctx, ex, *ctx);
  auto& tls = sock->ws().next_layer();
  if (!ep.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()))
    throw std::runtime_error("cannot set the TLS server name");
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  co_await beast::get_lowest_layer(sock->ws()).async_connect(addrs, use_awaitable);
  co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);
  set_client_options(sock->ws());
  co_await sock->ws().async_handshake(ep.host_header(), ep.target, use_awaitable);
  co_return sock;
}

}  // namespace zvr
