#include "received_file_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include <deque>
#include <mutex>
#include <vector>

#include "app.h"
#include "engine.h"
#include "received_file_target.h"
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

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool heard = false;  // its first request head arrived (touched on its strand only)
};

// Connections that have not sent their first request head, oldest first.
class SilentConnections {
 public:
  // Lists `c`; gives the oldest one beyond the cap, which the caller closes.
  std::shared_ptr<Connection> add(const std::shared_ptr<Connection>& c) {
    std::lock_guard g(m_);
    std::erase_if(list_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    list_.push_back(c);
    while (list_.size() > static_cast<size_t>(kMaxSilentConnections)) {
      auto oldest = list_.front().lock();
      list_.pop_front();
      if (oldest) return oldest;
    }
    return nullptr;
  }
  void remove(const Connection* c) {
    std::lock_guard g(m_);
    std::erase_if(list_, [c](const std::weak_ptr<Connection>& w) {
      auto s = w.lock();
      return !s || s.get() == c;
    });
  }

 private:
  std::mutex m_;
  std::deque<std::weak_ptr<Connection>> list_;
};

using Tokens = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Writer {
  explicit Writer(const asio::any_io_executor& ex) : tokens(std::make_shared<Tokens>(ex, kMaxWriterConnections)) {
    for (int i = 0; i < kMaxWriterConnections; ++i) tokens->try_send(boost::system::error_code{});
  }
  std::shared_ptr<Tokens> tokens;  // one token per request that may be served at once
  SilentConnections silent;
};

// A slot held for one request; given back when it goes.
struct Slot {
  explicit Slot(std::shared_ptr<Tokens> s) : tokens(std::move(s)) {}
  std::shared_ptr<Tokens> tokens;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (tokens) tokens->try_send(boost::system::error_code{});
  }
};

struct Unlist {
  Writer& writer;
  const Connection* c;
  ~Unlist() { writer.silent.remove(c); }
};

asio::awaitable<void> serve(std::shared_ptr<CoreEngine> engine, std::shared_ptr<Connection> conn,
                            std::shared_ptr<Writer> writer) {
  Unlist unlist{*writer, conn.get()};
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    stream.expires_after(first ? kFirstHeadLimit : kIdleLimit);
    WriteParser parser;
    limit_write_parser(parser);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    if (first) {
      conn->heard = true;
      writer->silent.remove(conn.get());
    }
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
    std::tie(ec) = co_await writer->tokens->async_receive(as_tuple(use_awaitable));
    if (ec) co_return;
    Slot slot(writer->tokens);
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
    // Each connection on a strand of its own: the stream's timeout and its reads never run at once.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(engine->executor()), as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: the pending connection stays queued and would fail again at once.
      asio::steady_timer pause(engine->executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (auto oldest = writer->silent.add(conn)) {
      // Closed on its own strand, unless its head came in meanwhile.
      asio::post(oldest->stream.get_executor(), [oldest] {
        if (!oldest->heard) oldest->stream.close();
      });
    }
    auto on = conn->stream.get_executor();
    asio::co_spawn(on, serve(engine, std::move(conn), writer), asio::detached);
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
