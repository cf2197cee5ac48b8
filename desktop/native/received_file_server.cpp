#include "received_file_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <mutex>
#include <vector>

#include "app.h"
#include "engine.h"
#include "received_file_target.h"
#include "os/local_peer.h"
#include "received_files.h"
#include "system/blocking.h"

namespace zvr::desktop {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using asio::use_awaitable;
using asio::as_tuple;

std::string app_origin() { return std::string(kAppScheme) + "://" + kAppHost; }

http::response<http::string_body> reply(unsigned version, http::status status, std::string text = {}) {
  http::response<http::string_body> res{status, version};
  // The page reads the outcome; no other origin may.
  res.set(http::field::access_control_allow_origin, app_origin());
  res.set(http::field::cache_control, "no-store");
  if (!text.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

using Tokens = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A token held for one request, or one silent connection; given back when it goes.
struct Slot {
  explicit Slot(std::shared_ptr<Tokens> s) : tokens(std::move(s)) {}
  Slot(Slot&& o) noexcept : tokens(std::move(o.tokens)) {}
  std::shared_ptr<Tokens> tokens;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (tokens) tokens->try_send(boost::system::error_code{});
  }
};

std::shared_ptr<Tokens> make_tokens(const asio::any_io_executor& ex, int n) {
  auto tokens = std::make_shared<Tokens>(ex, static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) tokens->try_send(boost::system::error_code{});
  return tokens;
}

struct Writer {
  explicit Writer(const asio::any_io_executor& ex)
      : requests(make_tokens(ex, kMaxWriterConnections)), unheard(make_tokens(ex, kMaxUnheardConnections)) {}
  std::shared_ptr<Tokens> requests;  // one token per request that may be served at once
  std::shared_ptr<Tokens> unheard;   // one token per accepted connection that has sent no byte yet

  // How many connections have sent no byte yet.
  std::mutex m;
  int silent = 0;
};

// A connection counted as silent until it sends its first byte or goes.
class Silent {
 public:
  Silent(Writer& w, Slot slot) : writer_(w), slot_(std::move(slot)) {
    std::lock_guard g(writer_.m);
    ++writer_.silent;
  }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  ~Silent() { leave(); }
  // Its grace is over and still nothing came: it goes when more than the cap are silent.
  bool leave_if_crowded() {
    std::lock_guard g(writer_.m);
    if (left_ || writer_.silent <= kMaxSilentConnections) return false;
    --writer_.silent;
    left_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard g(writer_.m);
      if (!left_) --writer_.silent;
      left_ = true;
    }
    slot_.reset();
  }

 private:
  Writer& writer_;
  std::optional<Slot> slot_;
  bool left_ = false;
};

// Waits for the first byte, or the end of the connection; false when `by` came first.
asio::awaitable<bool> first_byte_by(tcp::socket& socket, std::chrono::steady_clock::time_point by) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), by);
  auto first = co_await (socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable)) ||
                         timer.async_wait(as_tuple(use_awaitable)));
  co_return first.index() == 0;
}

asio::awaitable<void> serve(std::shared_ptr<CoreEngine> engine, tcp::socket socket, Slot unheard,
                            std::shared_ptr<Writer> writer) {
  const auto accepted = std::chrono::steady_clock::now();
  const auto first_head_by = accepted + kFirstHeadLimit;
  {
    // Before its first byte: silent. Such connections are evicted only by their own clock, never
    // by newcomers, so a flood of them never takes out one whose head is arriving.
    Silent silent(*writer, std::move(unheard));
    if (!co_await first_byte_by(socket, accepted + kSilentGrace)) {
      if (silent.leave_if_crowded()) co_return;
      if (!co_await first_byte_by(socket, first_head_by)) co_return;
    }
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // The whole first head within its bound from the connection's start, whatever pace it came at.
    if (first) {
      stream.expires_at(first_head_by);
    } else {
      stream.expires_after(kIdleLimit);
    }
    WriteParser parser;
    limit_write_parser(parser);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) co_return;
    const auto& req = parser.get();
    const unsigned version = req.version();
    // Checked before any body is read: nobody else makes the program hold a piece.
    std::optional<http::response<http::string_body>> refusal;
    auto target = parse_write_target(std::string_view(req.target().data(), req.target().size()));
    std::shared_ptr<ReceivedFile> file;
    if (req.method() != http::verb::post || !target) {
      refusal = reply(version, http::status::not_found, "not found");
    } else if (req[http::field::origin] != app_origin()) {
      refusal = reply(version, http::status::forbidden, "not the program's page");
    } else if (!(file = received_files().get_with_key(target->handle, target->key))) {
      refusal = reply(version, http::status::forbidden, "unknown file or key");
    } else if (!parser.content_length() || *parser.content_length() > kMaxReceivedPiece) {
      refusal = reply(version, http::status::payload_too_large, "a piece needs a length of at most 16 MiB");
    }
    if (refusal) {
      refusal->keep_alive(false);
      stream.expires_after(kIdleLimit);
      co_await http::async_write(stream, *refusal, as_tuple(use_awaitable));
      co_return;
    }
    // The page's request: it waits for a slot, however many others connected.
    stream.expires_never();
    std::tie(ec) = co_await writer->requests->async_receive(as_tuple(use_awaitable));
    if (ec) co_return;
    Slot slot(writer->requests);
    // The body is bounded by its progress, not by its whole length.
    while (!parser.is_done()) {
      stream.expires_after(kIdleLimit);
      std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, as_tuple(use_awaitable));
      if (ec) co_return;
    }
    // The disk write has no bound: a slow Downloads folder still gets the piece.
    stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    auto job = [file, offset = target->offset, body = std::move(parser.get().body())] {
      return file->write_at(offset, body);
    };
    std::string error = co_await system::on_blocking_pool(*engine, std::move(job));
    if (!error.empty()) {
      // A file with a lost piece can never be completed: it goes now.
      if (auto gone = received_files().take(target->handle)) {
        auto drop = [gone] {
          std::lock_guard g(gone->m);
          gone->close_and_remove();
        };
        co_await system::on_blocking_pool(*engine, std::move(drop));
      }
    }
    auto res = error.empty() ? reply(version, http::status::no_content)
                             : reply(version, http::status::internal_server_error, error);
    res.keep_alive(keep_alive && error.empty());
    stream.expires_after(kIdleLimit);
    std::tie(ec, n) = co_await http::async_write(stream, res, as_tuple(use_awaitable));
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<CoreEngine> engine, std::shared_ptr<tcp::acceptor> acceptor) {
  auto writer = std::make_shared<Writer>(engine->executor());
  for (;;) {
    // At the ceiling of silent connections nothing more is accepted until one goes: newcomers wait
    // in the system's queue, where their bytes still arrive, and none is closed for them.
    auto [tec] = co_await writer->unheard->async_receive(as_tuple(use_awaitable));
    if (tec) co_return;
    Slot unheard(writer->unheard);
    // Each connection on a strand of its own: the stream's timeout and its reads never run at once.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(engine->executor()), as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: the pending connection stays queued and would fail again at once.
      asio::steady_timer pause(engine->executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    // The writer is this user's page's: another user's connection is closed before anything is
    // read (the kernel answers at once; no disk is involved).
    if (os::local_peer_owner(socket.native_handle()) != os::LocalPeer::this_user) {
      socket.close(ec);
      continue;
    }
    auto on = socket.get_executor();
    asio::co_spawn(on, serve(engine, std::move(socket), std::move(unheard), writer), asio::detached);
  }
}

}  // namespace

std::optional<std::string> received_file_endpoint(const std::shared_ptr<CoreEngine>& engine) {
  static std::mutex m;
  static std::optional<uint16_t> port;
  std::lock_guard g(m);
  if (!port) {
    auto acceptor = std::make_shared<tcp::acceptor>(engine->executor());
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    port = acceptor->local_endpoint(ec).port();
    if (ec) return std::nullopt;
    asio::co_spawn(engine->executor(), accept_loop(engine, acceptor), asio::detached);
  }
  return "http://127.0.0.1:" + std::to_string(*port);
}

}  // namespace zvr::desktop
