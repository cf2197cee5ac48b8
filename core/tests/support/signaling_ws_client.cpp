/*
 * Provides a blocking test-side WebSocket client that runs on a background io_context thread. The
 * constructor connects synchronously. A detached read loop then pushes each received frame, and
 * finally an end marker, into a mutex-guarded queue that next() and wait_closed() read from the
 * caller's thread. Impl is the type-erased interface and ImplT supplies the plain or TLS stream.
 * Sends run on the io thread and block the caller until the write completes, rethrowing any error.
 */
#include "support/signaling_ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zvr::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using asio::ip::tcp;

struct WsClient::Impl {
  // Stopping before joining makes run return even though the work guard keeps it busy.
  virtual ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  virtual asio::awaitable<void> connect(const WsClientOptions& o) = 0;
  virtual asio::awaitable<void> write(std::string data, bool text) = 0;
  virtual asio::awaitable<void> read_loop() = 0;
  virtual asio::awaitable<void> close() = 0;

  // nullopt marks the end of the stream; frames already queued stay readable after it.
  void push(std::optional<WsFrame> f) {
    std::lock_guard g(mutex);
    if (f) frames.push_back(std::move(*f));
    else ended = true;
    cv.notify_all();
  }

  asio::io_context io;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<WsFrame> frames;
  bool ended = false;
};

namespace {

template <class Next>
struct ImplT : WsClient::Impl {
  std::unique_ptr<websocket::stream<Next>> ws;
  std::shared_ptr<ssl::context> ctx;

  asio::awaitable<void> connect(const WsClientOptions& o) override {
    tcp::resolver resolver(io);
    auto results = co_await resolver.async_resolve(o.host, std::to_string(o.port), use_awaitable);
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      ws = std::make_unique<websocket::stream<Next>>(io);
    } else {
      ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      // The peer is verified against the given CA file, and the host name is both sent as SNI and
      // checked against the certificate.
      ctx->load_verify_file(o.ca_file);
      ctx->set_verify_mode(ssl::verify_peer);
      ws = std::make_unique<websocket::stream<Next>>(io, *ctx);
      SSL_set_tlsext_host_name(ws->next_layer().native_handle(), o.host.c_str());
      ws->next_layer().set_verify_callback(ssl::host_name_verification(o.host));
    }
    // The ten-second limit covers only the TCP connect and the TLS handshake; it is lifted before
    // the WebSocket upgrade, which then has no time limit.
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
    co_await beast::get_lowest_layer(*ws).async_connect(results, use_awaitable);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>)
      co_await ws->next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
    beast::get_lowest_layer(*ws).expires_never();
    if (o.origin) {
      std::string origin = *o.origin;
      ws->set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws->read_message_max(64 * 1024 * 1024);
    websocket::response_type res;
    co_await ws->async_handshake(res, o.host + ":" + std::to_string(o.port), o.target, use_awaitable);
  }

  asio::awaitable<void> write(std::string data, bool text) override {
    ws->text(text);
    co_await ws->async_write(asio::buffer(data), use_awaitable);
  }

  asio::awaitable<void> read_loop() override {
    beast::flat_buffer buf;
    try {
      for (;;) {
        buf.clear();
        co_await ws->async_read(buf, use_awaitable);
        push(WsFrame{ws->got_text(), beast::buffers_to_string(buf.data())});
      }
    } catch (const std::exception&) {
    }
    // Runs whether the loop ended on a close from the peer or on an error, so anyone waiting on
    // ended wakes up.
    push(std::nullopt);
  }

  asio::awaitable<void> close() override {
    try {
      co_await ws->async_close(websocket::close_code::normal, use_awaitable);
    } catch (const std::exception&) {
    }
  }
};

template <class F>
void run_on(WsClient::Impl& impl, F&& make) {
  auto fut = asio::co_spawn(impl.io, std::forward<F>(make)(), asio::use_future);
  fut.get();  // rethrows
}

}  // namespace

WsClient::WsClient(const WsClientOptions& o) {
  if (o.tls) impl_ = std::make_unique<ImplT<beast::ssl_stream<beast::tcp_stream>>>();
  else impl_ = std::make_unique<ImplT<beast::tcp_stream>>();
  // The connect coroutine is spawned before the thread starts. The work guard then keeps run from
  // returning between the end of connect and the spawning of the read loop.
  auto fut = asio::co_spawn(impl_->io, impl_->connect(o), asio::use_future);
  impl_->thread = std::thread([this] {
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
  std::string failure;
  try {
    fut.get();
  } catch (const boost::system::system_error& e) {
    failure = e.code().message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A failed connect stops and joins the thread before throwing, because a throwing constructor
  // means the destructor never runs.
  if (!failure.empty()) {
    impl_->io.stop();
    impl_->thread.join();
    throw std::runtime_error(failure);
  }
  asio::co_spawn(impl_->io, impl_->read_loop(), asio::detached);
}

WsClient::WsClient(WsClient&&) noexcept = default;

WsClient::~WsClient() {
  if (!impl_) return;
  try {
    auto fut = asio::co_spawn(impl_->io, impl_->close(), asio::use_future);
    // Waits at most two seconds for the closing handshake and ignores its outcome, then up to one
    // second more for the read loop to end.
    fut.wait_for(std::chrono::seconds(2));
  } catch (...) {
  }
  wait_closed(std::chrono::seconds(1));
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WsClient::send_text(const std::string& text) {
  run_on(*impl_, [&] { return impl_->write(text, true); });
}

void WsClient::send_binary(const std::string& data) {
  run_on(*impl_, [&] { return impl_->write(data, false); });
}

void WsClient::login(const std::string& id) {
  send_text(R"({"id":")" + id + R"(","type":"login"})");
  send_text(R"({"type":"ping"})");
  // The pong answering the ping sent after login shows the server handled the login first;
  // next_text takes the next frame of either kind.
  auto pong = next_text();
  if (!pong || pong->find("pong") == std::string::npos) throw std::runtime_error("no pong after login");
}

std::optional<WsFrame> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->ended; });
  if (impl_->frames.empty()) return std::nullopt;
  WsFrame f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::optional<std::string> WsClient::next_text(std::chrono::milliseconds timeout) {
  auto f = next(timeout);
  if (!f) return std::nullopt;
  // A binary frame's bytes are returned as well, so the caller cannot tell it from text.
  return f->data;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // True only when the stream has ended and every queued frame has been taken.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->frames.empty() && impl_->ended; });
}

}  // namespace zvr::test
