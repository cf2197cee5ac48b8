#include "received_file_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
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

// A page that stops sending mid-request, or an idle connection, is let go after this.
constexpr std::chrono::seconds kIdleLimit{30};
// A new connection that has not sent its first request head by then is not the page's.
constexpr std::chrono::seconds kFirstHeadLimit{5};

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

struct Slot {
  std::shared_ptr<std::atomic<int>> count;
  ~Slot() { --*count; }
};

asio::awaitable<void> serve(std::shared_ptr<CoreEngine> engine, tcp::socket socket,
                            std::shared_ptr<std::atomic<int>> active) {
  Slot slot{std::move(active)};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    stream.expires_after(first ? kFirstHeadLimit : kIdleLimit);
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
      co_await http::async_write(stream, *refusal, as_tuple(use_awaitable));
      co_return;
    }
    std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) co_return;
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
    std::tie(ec, n) = co_await http::async_write(stream, res, as_tuple(use_awaitable));
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<CoreEngine> engine, std::shared_ptr<tcp::acceptor> acceptor) {
  auto active = std::make_shared<std::atomic<int>>(0);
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
    if (active->load() >= kMaxWriterConnections) continue;  // the socket closes here
    ++*active;
    auto on = socket.get_executor();
    asio::co_spawn(on, serve(engine, std::move(socket), active), asio::detached);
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
