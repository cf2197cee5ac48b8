/*
 * Drives the relay under test from a test thread. Relay reads the child's descriptor count, CPU
 * ticks and resident memory from /proc, and Client speaks WebSocket to it. Each Client owns an
 * io_context run on its own thread, and every operation is a coroutine spawned there through
 * Impl::run, whose future the caller waits on. A reading client also keeps a detached read loop
 * that queues text frames, then an end marker, under a mutex. next, round_trip and wait_closed
 * consume that queue through a condition variable.
 */
#include "relay_harness.h"

#include <dirent.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zvr::relay_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr std::chrono::seconds kSendLimit{60};

// Entries are counted with "." and ".." skipped. If the directory cannot be opened, the count is
// 0.
size_t Relay::open_files() const {
  size_t n = 0;
  std::string dir = "/proc/" + std::to_string(pid()) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long Relay::cpu_ticks() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

size_t Relay::rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// frames and ended are guarded by mutex. pings is atomic because the control callback runs on the
// io thread while pings() reads it from the test thread.
struct Client::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool ended = false;
  std::atomic<int> pings{0};

  // io.stop is needed because the work guard would otherwise keep run() from returning. Joining
  // here keeps the raw Impl pointers held by the io thread valid until it ends.
  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // nullopt marks the end of the connection. notify_all wakes both next and wait_closed.
  void push(std::optional<std::string> f) {
    std::lock_guard g(mutex);
    if (f) frames.push_back(std::move(*f));
    else ended = true;
    cv.notify_all();
  }

  // Any read error, including the relay's close, ends the loop, so the end marker is pushed
  // exactly once.
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await ws.async_read(buf, asio::experimental::as_tuple(use_awaitable));
      if (ec) break;
      push(beast::buffers_to_string(buf.data()));
    }
    push(std::nullopt);
  }

  // Exceptions thrown in the coroutine come out of the future's get().
  std::future<void> run(asio::awaitable<void> work) { return asio::co_spawn(io, std::move(work), asio::use_future); }
};

namespace {

// Coroutines take what they use as parameters: a capturing lambda would be gone before they run.
asio::awaitable<void> connect_to(Client::Impl* impl, unsigned short port, std::string target) {
  // The 10 s limit covers connect and handshake. expires_never then lifts it, so an idle
  // connection is not timed out later.
  beast::get_lowest_layer(impl->ws).expires_after(10s);
  co_await beast::get_lowest_layer(impl->ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                           use_awaitable);
  co_await impl->ws.async_handshake("127.0.0.1:" + std::to_string(port), target, use_awaitable);
  beast::get_lowest_layer(impl->ws).expires_never();
}

asio::awaitable<void> write_text(Client::Impl* impl, std::string text) {
  impl->ws.text(true);
  co_await impl->ws.async_write(asio::buffer(text), use_awaitable);
}

// The text lives in a shared_ptr, so it stays valid even if read_one stopped waiting.
asio::awaitable<void> read_into(Client::Impl* impl, std::shared_ptr<std::string> text) {
  beast::flat_buffer buf;
  co_await impl->ws.async_read(buf, use_awaitable);
  *text = beast::buffers_to_string(buf.data());
}

asio::awaitable<void> drop_socket(Client::Impl* impl, bool reset) {
  auto& s = beast::get_lowest_layer(impl->ws).socket();
  boost::system::error_code ec;
  // A zero linger makes close send RST instead of FIN.
  if (reset) s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
  co_return;
}

}  // namespace

// The socket is opened, and bound to source, before connecting, so the relay sees that address.
// connect_to is queued before the thread starts running io, and connected.get() rethrows a failed
// connect out of the constructor.
Client::Client(unsigned short port, bool reading, int receive_buffer, std::optional<std::string> target,
               const std::string& source)
    : impl_(std::make_shared<Impl>()) {
  auto& s = beast::get_lowest_layer(impl_->ws).socket();
  s.open(tcp::v4());
  if (!source.empty()) s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  if (receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  // Beast answers pings by itself during a read, so only a reading client counts or answers them.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++impl->pings;
  });
  impl_->ws.read_message_max(64 * 1024 * 1024);
  auto connected = impl_->run(connect_to(impl_.get(), port, target.value_or("/ws")));
  impl_->thread = std::thread([impl = impl_.get()] {
    auto guard = asio::make_work_guard(impl->io);
    impl->io.run();
  });
  connected.get();
  if (reading) asio::co_spawn(impl_->io, impl_->read_loop(), asio::detached);
}

Client::~Client() = default;

void Client::send(const std::string& text) {
  auto sent = impl_->run(write_text(impl_.get(), text));
  // The relay reads a sender no faster than its budget, and not at all once it stopped: a write
  // that cannot finish ends the connection rather than the test's time.
  if (sent.wait_for(kSendLimit) != std::future_status::ready) {
    // The close is posted to the io thread, which owns the socket. It makes the pending write
    // fail, so sent.wait() returns.
    asio::post(impl_->io, [impl = impl_.get()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(impl->ws).socket().close(ec);
    });
    sent.wait();
    throw std::runtime_error("a write to the relay did not finish within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSendLimit).count()) + " s");
  }
  sent.get();
}

bool Client::try_send(const std::string& text) {
  try {
    send(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> Client::login(const std::string& id, const std::string& key) {
  // With key "k" the frame is {"id":"ID","key":"k","type":"login"}. Without a key, the key field
  // is left out.
  send(R"({"id":")" + id + (key.empty() ? "" : R"(","key":")" + key) + R"(","type":"login"})");
  auto got = round_trip("");
  if (!got) throw std::runtime_error("no answer to the login");
  return *got;
}

std::optional<std::vector<std::string>> Client::round_trip(const std::string& text) {
  // A send may fail because the relay is closing the connection; what it said first still counts.
  if (!text.empty()) try_send(text);
  try_send(R"({"type":"ping"})");
  std::vector<std::string> before;
  for (;;) {
    auto f = next();
    // next returns nullopt on a timeout or on the end. wait_closed(0ms) tells the two apart: after
    // a close the frames seen so far are returned, after a timeout nullopt is. Frames after the
    // pong stay queued.
    if (!f) return wait_closed(0ms) ? std::optional(before) : std::nullopt;
    if (*f == R"({"type":"pong"})") return before;
    before.push_back(*f);
  }
}

std::optional<std::string> Client::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->ended; });
  // Queued frames are still handed out after the end. nullopt means the queue is empty.
  if (impl_->frames.empty()) return std::nullopt;
  std::string f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::optional<std::string> Client::read_one(std::chrono::milliseconds timeout) {
  auto text = std::make_shared<std::string>();
  auto fut = impl_->run(read_into(impl_.get(), text));
  // On a timeout the read is left pending on the io thread.
  if (fut.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  try {
    fut.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return *text;
}

bool Client::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

int Client::pings() const { return impl_->pings; }

void Client::vanish(bool reset) {
  impl_->run(drop_socket(impl_.get(), reset)).get();
}

// The condition gets one more check after a sleep that ends past the deadline, and at least one
// check even with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // poll interval of the condition, not a synchronisation
  }
}

bool offline(Client& probe, const std::string& id) {
  // If id is online, it receives this ice frame with candidate "probe", which a reading client
  // will find queued.
  auto got = probe.round_trip(R"({"type":"ice","target":")" + id + R"(","candidate":"probe"})");
  if (!got) return false;
  for (const auto& m : *got)
    if (m == R"({"message":"Target offline","type":"error"})") return true;
  return false;
}

}  // namespace zvr::relay_test
