/*
 * Runs a loopback WebSocket server, plain or TLS, on its own io_context thread. Each accepted
 * socket becomes a Conn, whose received text frames are appended under a mutex and announced on a
 * condition variable that the test-thread queries wait on. Writes from the test are posted to the
 * io thread, queued in the Conn's outbox and drained by one coroutine at a time. The caller blocks
 * until its write has been made. Connections are indexed in the order they finish the handshake,
 * or the TCP accept in hang mode.
 */
#include "support/signaling_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <utility>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace zvr::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One write (or the closing handshake) waiting its turn: a WebSocket takes one at a time.
struct Out {
  enum class Kind { Text, Binary, Close } kind;
  std::string data;
  // Called on the io thread after the write finishes or fails; write_and_wait uses it to wake the
  // test thread.
  std::function<void()> done;
};

struct Conn {
  // Holds monostate until the handshake finishes; a raw socket is stored only in hang mode, so the
  // connection stays open without answering.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>, std::unique_ptr<tcp::socket>> s;
  std::vector<ReceivedFrame> frames;
  // Set when the read loop stops for any reason, including a local drop or close.
  bool ended = false;
  // Used on the server's thread only.
  std::deque<Out> outbox;
  // True while a drain coroutine is running, so enqueue starts at most one writer per connection.
  bool writing = false;
};

template <class Ws>
asio::awaitable<void> write_one(Ws& ws, const Out& o) {
  if (o.kind == Out::Kind::Close) {
    co_await ws.async_close(websocket::close_code::normal, use_awaitable);
    co_return;
  }
  ws.text(o.kind == Out::Kind::Text);
  co_await ws.async_write(asio::buffer(o.data), use_awaitable);
}

asio::awaitable<void> drain(std::shared_ptr<Conn> c) {
  // The queue is checked again after every write, so items enqueued while a write was suspended
  // are picked up by the same drain.
  while (!c->outbox.empty()) {
    Out o = std::move(c->outbox.front());
    c->outbox.pop_front();
    try {
      if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&c->s)) co_await write_one(**tls, o);
      else if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&c->s)) co_await write_one(**plain, o);
    } catch (const std::exception&) {
      // Already gone.
    }
    // done runs even after a failed write, so a thread waiting on it is released either way.
    if (o.done) o.done();
  }
  c->writing = false;
}

}  // namespace

struct RecordingServer::Impl {
  TestServerOptions options;
  asio::io_context io;
  std::unique_ptr<ssl::context> ctx;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Conn>> conns;

  // On the server's thread.
  void enqueue(const std::shared_ptr<Conn>& c, Out o) {
    c->outbox.push_back(std::move(o));
    // exchange returns the old flag: if a drain is already running, it will pick this item up.
    if (std::exchange(c->writing, true)) return;
    asio::co_spawn(io, drain(c), asio::detached);
  }

  // From a test's thread: queues the write and waits until it has been made.
  void write_and_wait(const std::shared_ptr<Conn>& c, Out::Kind kind, std::string data) {
    std::promise<void> written;
    // The references to data and written stay valid because this thread blocks below until done
    // has run.
    asio::post(io, [&] { enqueue(c, {kind, std::move(data), [&written] { written.set_value(); }}); });
    written.get_future().get();
  }

  template <class Ws>
  asio::awaitable<void> read_loop(std::shared_ptr<Conn> c, Ws& ws) {
    beast::flat_buffer buf;
    try {
      for (;;) {
        buf.clear();
        co_await ws.async_read(buf, use_awaitable);
        // Binary frames are read and discarded; only text frames are recorded.
        if (!ws.got_text()) continue;
        std::string text = beast::buffers_to_string(buf.data());
        // Answered like the relay does: a client waits for it to know its login was taken.
        if (options.answer_pings && text == R"({"type":"ping"})") enqueue(c, {Out::Kind::Text, R"({"type":"pong"})", nullptr});
        std::lock_guard g(mutex);
        c->frames.push_back({std::move(text), std::chrono::steady_clock::now()});
        cv.notify_all();
      }
    } catch (const std::exception&) {
    }
    std::lock_guard g(mutex);
    c->ended = true;
    cv.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto c = std::make_shared<Conn>();
    try {
      // Hang mode stores the socket in the Conn so it is not closed when this coroutine returns,
      // and it never reads from it or handshakes.
      if (options.hang) {
        c->s = std::make_unique<tcp::socket>(std::move(sock));
        std::lock_guard g(mutex);
        conns.push_back(c);
        cv.notify_all();
        co_return;
      }
      if (options.handshake_delay.count() > 0) {
        asio::steady_timer t(io, options.handshake_delay);
        co_await t.async_wait(use_awaitable);
      }
      if (options.tls) {
        auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(sock)), *ctx);
        co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
        co_await ws->async_accept(use_awaitable);
        auto& ref = *ws;
        c->s = std::move(ws);
        { std::lock_guard g(mutex); conns.push_back(c); cv.notify_all(); }
        co_await read_loop(c, ref);
      } else {
        auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(sock)));
        co_await ws->async_accept(use_awaitable);
        auto& ref = *ws;
        c->s = std::move(ws);
        { std::lock_guard g(mutex); conns.push_back(c); cv.notify_all(); }
        co_await read_loop(c, ref);
      }
    } catch (const std::exception&) {
      // Refused handshakes (unknown CA on the client side...) leave no connection behind.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(use_awaitable);
      // Each connection gets its own detached coroutine, so accepting continues while others are
      // still handshaking.
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  std::shared_ptr<Conn> get(size_t i) {
    std::lock_guard g(mutex);
    return i < conns.size() ? conns[i] : nullptr;
  }

  template <class F>
  void on_io(F&& f) {
    // Runs the coroutine on the io thread and blocks until it finishes, rethrowing any exception
    // it raised.
    asio::co_spawn(io, std::forward<F>(f)(), asio::use_future).get();
  }
};

RecordingServer::RecordingServer(const TestServerOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    impl_->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->ctx->use_certificate_chain_file(options.cert_file);
    impl_->ctx->use_private_key_file(options.key_file, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(ep.protocol());
  // reuse_address lets a fixed options.port be bound again soon after an earlier server closed it.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The accept loop is spawned before the thread starts, so io.run has work and does not return at
  // once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RecordingServer::~RecordingServer() {
  // stop abandons the pending coroutines without closing connections gracefully; join then waits
  // for the io thread to leave run.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short RecordingServer::port() const { return impl_->acceptor.local_endpoint().port(); }

size_t RecordingServer::connections() const {
  std::lock_guard g(impl_->mutex);
  return impl_->conns.size();
}

bool RecordingServer::wait_connections(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->conns.size() >= count; });
}

std::optional<ReceivedFrame> RecordingServer::frame(size_t conn, size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Waits until connection conn exists and has more than index frames, so a frame can be awaited
  // even before its connection arrives.
  bool ok = impl_->cv.wait_for(lock, timeout, [&] {
    return conn < impl_->conns.size() && impl_->conns[conn]->frames.size() > index;
  });
  if (!ok) return std::nullopt;
  return impl_->conns[conn]->frames[index];
}

size_t RecordingServer::frame_count(size_t conn) const {
  std::lock_guard g(impl_->mutex);
  return conn < impl_->conns.size() ? impl_->conns[conn]->frames.size() : 0;
}

void RecordingServer::send_text(size_t conn, const std::string& text) {
  impl_->write_and_wait(impl_->get(conn), Out::Kind::Text, text);
}

void RecordingServer::send_binary(size_t conn, const std::string& data) {
  impl_->write_and_wait(impl_->get(conn), Out::Kind::Binary, data);
}

void RecordingServer::drop(size_t conn) {
  auto c = impl_->get(conn);
  // Closing the lowest-layer socket skips the closing handshake; on a WebSocket connection the
  // pending read then fails and the read loop marks it ended.
  impl_->on_io([c]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&c->s)) beast::get_lowest_layer(**tls).socket().close(ec);
    else if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&c->s))
      beast::get_lowest_layer(**plain).socket().close(ec);
    else if (auto* raw = std::get_if<std::unique_ptr<tcp::socket>>(&c->s)) (*raw)->close(ec);
    co_return;
  });
}

void RecordingServer::close(size_t conn) { impl_->write_and_wait(impl_->get(conn), Out::Kind::Close, {}); }

bool RecordingServer::wait_ended(size_t conn, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return conn < impl_->conns.size() && impl_->conns[conn]->ended; });
}

}  // namespace zvr::test
