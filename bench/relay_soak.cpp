// Relay soak, run by hand (not by CTest): starts the built zvr_relay on loopback, holds many idle
// logged-in clients, keeps stable pairs exchanging messages while other clients churn (connect,
// log in, exchange, vanish without a closing handshake), and prints once a second the relay's
// descriptors and RSS, the messages lost between live clients and the forward latency.
// Attackers run beside them: strangers that never log in but trickle a 254 KB message a byte at a
// time, idle sockets that never even upgrade, logged-in hogs that send most of a 250 KB message
// and stall, and thieves that try the pairs' IDs (bound to the pairs' keys) once in a while.
//   relay_soak [--seconds 60] [--hold 10000] [--pairs 50] [--rate 20] [--churn 200]
//              [--strangers 0] [--idle 0] [--hogs 0] [--thieves 0] [--max-memory BYTES] [--relay PATH]
//              [--bindings N --flood N --flood-addresses N] [--refused N] [--offline N [--offline-source A]]
//              [--batch N]
// --offline: connections sending valid 255 KB objects to an ID nobody holds, 45 a second each, from
// 127.0.0.9 or --offline-source; logging in again whenever closed. The honest clients (held, pairs,
// churn) each connect from a loopback address of their own.
// --batch: N new hosts from one address at once, each logging in with its key and, when the relay
// defers it, again at the time the relay names plus up to a tenth (as the host does); prints the
// time until every one is bound.
// Targets: descriptors and RSS back to their pre-churn values after the churn, RSS under the
// relay's memory cap plus its per-connection cost, nothing lost between live clients, no theft,
// every held client still logged in at the end.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <future>
#include <memory>
#include <string>
#include <random>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using asio::as_tuple;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Settings {
  int seconds = 60, hold = 10000, pairs = 50, rate = 20, churn = 200;
  int strangers = 0, idle = 0, hogs = 0, thieves = 0;
  int bindings = 0, flood = 0, flood_addresses = 10, refused = 0, offline = 0, batch = 0;
  std::string offline_source;
  std::string max_memory = "134217728";
  std::string relay;
};

pid_t g_relay = -1;
unsigned short g_port = 0;

std::string g_state;

// Milliseconds from starting the relay to its "listening" line.
double start_relay(const std::string& path, const std::string& state, const std::string& max_memory) {
  const auto t0 = Clock::now();
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  g_relay = fork();
  if (g_relay == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execl(path.c_str(), path.c_str(), "--listen", "127.0.0.1:0", "--max-rate", "1000", "--state", state.c_str(),
          "--max-memory", max_memory.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  auto colon = line.rfind(':');
  if (line.find("listening") == std::string::npos) {
    std::fprintf(stderr, "relay_soak: relay did not start (%s)\n", path.c_str());
    std::exit(1);
  }
  g_port = static_cast<unsigned short>(std::atoi(line.c_str() + colon + 1));
  close(fds[0]);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Milliseconds from SIGTERM to the relay's exit.
double stop_relay() {
  const auto t0 = Clock::now();
  kill(g_relay, SIGTERM);
  waitpid(g_relay, nullptr, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double file_mib(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : double(size) / (1 << 20);
}

// A state file as a busy relay leaves it: `n` entries used over the last 60 days (the table full at
// its default size), each written twice, and just short of the size that calls for a compaction.
void prefill_state(const std::string& path, int n) {
  std::ofstream out(path, std::ios::trunc);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  auto line = [&](int i) {
    char body[128];
    std::snprintf(body, sizeof body, "3%08d %064x %lld", i, i, now - (i % (60 * 86400)));
    uint32_t h = 2166136261u;
    for (const char* c = body; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
    char full[160];
    std::snprintf(full, sizeof full, "%s %08x\n", body, h);
    return std::string(full);
  };
  std::string text;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < n; ++i) {
      text += line(i);
      if (text.size() > (1 << 20)) out << text, text.clear();
    }
  for (int i = 0; i < 1000 && i < n; ++i) text += line(i);
  out << text;
}

size_t relay_fds() {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(g_relay) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

size_t relay_rss_kib() {
  std::ifstream in("/proc/" + std::to_string(g_relay) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

using Ws = websocket::stream<beast::tcp_stream>;

std::string key_of(const std::string& id) { return std::string(64 - id.size(), 'k') + id; }

// A loopback address of its own for the n-th honest client of a kind (127.<kind>.x.y): each stands
// for a machine of its own, as the relay budgets new IDs per address.
std::string own_address(int kind, int n) {
  return "127." + std::to_string(kind) + "." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

asio::awaitable<std::unique_ptr<Ws>> connect_login(const std::string& id, const std::string& key = "",
                                                   const std::string& source = "") {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  if (!source.empty()) {
    auto& s = beast::get_lowest_layer(*ws).socket();
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  }
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port),
                                                      use_awaitable);
  co_await ws->async_handshake("127.0.0.1", "/ws", use_awaitable);
  ws->text(true);
  const std::string with_key = key.empty() ? "" : R"(","key":")" + key;
  co_await ws->async_write(asio::buffer(R"({"id":")" + id + with_key + R"(","type":"login"})"), use_awaitable);
  // Logged in once the relay answers a ping sent behind the login.
  co_await ws->async_write(asio::buffer(std::string(R"({"type":"ping"})")), use_awaitable);
  beast::flat_buffer buf;
  co_await ws->async_read(buf, use_awaitable);
  co_return ws;
}

std::string field(const std::string& text, const char* key) {
  std::string k = std::string("\"") + key + "\":\"";
  auto p = text.find(k);
  if (p == std::string::npos) return {};
  p += k.size();
  return text.substr(p, text.find('"', p) - p);
}

struct Stats {
  std::atomic<long> sent{0}, received{0}, errors{0}, churned{0}, churn_failures{0}, held{0};
  std::atomic<long> strangers_dropped{0}, hogs_dropped{0}, thefts_tried{0}, thefts{0};
  std::atomic<long> flood_logins{0}, flood_failures{0}, refused_sent{0}, refused_closed{0};
  std::atomic<long> offline_sent{0}, offline_closed{0}, batch_bound{0}, batch_deferrals{0};
  std::vector<double> latencies_us;  // of the current second (io thread only)
};

// Idle clients: log in, answer the relay's pings (the read keeps going), count one pong.
asio::awaitable<void> hold_client(int n, Stats& stats, std::vector<std::unique_ptr<Ws>>& keep) {
  try {
    auto ws = co_await connect_login("7" + std::to_string(10000000 + n), "", own_address(1, n));
    beast::flat_buffer buf;
    ++stats.held;
    Ws& w = *ws;
    keep.push_back(std::move(ws));
    for (;;) {
      buf.clear();
      auto [ec, n2] = co_await w.async_read(buf, as_tuple(use_awaitable));
      if (ec) break;
    }
    --stats.held;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hold %d: %s\n", n, e.what());
  }
}

// One stable pair member: reads everything, checks sequence numbers, measures latency.
asio::awaitable<void> pair_reader(Ws& ws, Stats& stats, long& next_seq, bool& done) {
  beast::flat_buffer buf;
  while (!done) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
    if (ec) break;
    std::string text = beast::buffers_to_string(buf.data());
    if (text.find("\"error\"") != std::string::npos) {
      ++stats.errors;
      continue;
    }
    auto seq = field(text, "seq");
    if (seq.empty()) continue;
    long s = std::stol(seq);
    long t = std::stol(field(text, "t"));
    stats.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count() - t);
    next_seq = s + 1;
    ++stats.received;
  }
}

asio::awaitable<void> pair_writer(Ws& ws, std::string target, int rate, Stats& stats, const bool& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  long seq = 0;
  auto next = Clock::now();
  while (!done) {
    auto now_us = static_cast<long>(std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count());
    std::string msg = R"({"type":"ice","target":")" + target + R"(","seq":")" + std::to_string(seq++) + R"(","t":")" +
                      std::to_string(now_us) + R"(","candidate":"soak"})";
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg), as_tuple(use_awaitable));
    if (ec) break;
    ++stats.sent;
    next += std::chrono::microseconds(1000000 / rate);
    timer.expires_at(next);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
}

asio::awaitable<void> pair(int n, int rate, Stats& stats, const bool& done, bool& stopped) {
  std::string a_id = "5" + std::to_string(10000000 + n), b_id = "6" + std::to_string(10000000 + n);
  auto a = co_await connect_login(a_id, key_of(a_id), own_address(2, 2 * n));
  auto b = co_await connect_login(b_id, key_of(b_id), own_address(2, 2 * n + 1));
  long seq_a = 0, seq_b = 0;
  bool reading_done = false;
  asio::co_spawn(co_await asio::this_coro::executor, pair_reader(*a, stats, seq_a, reading_done), asio::detached);
  asio::co_spawn(co_await asio::this_coro::executor, pair_reader(*b, stats, seq_b, reading_done), asio::detached);
  asio::co_spawn(co_await asio::this_coro::executor, pair_writer(*b, a_id, rate, stats, done), asio::detached);
  co_await pair_writer(*a, b_id, rate, stats, done);
  // Drain: whatever is still on its way arrives within two seconds.
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(2s);
  co_await t.async_wait(as_tuple(use_awaitable));
  stopped = true;
  reading_done = true;
  beast::get_lowest_layer(*a).close();
  beast::get_lowest_layer(*b).close();
  t.expires_after(100ms);
  co_await t.async_wait(as_tuple(use_awaitable));
}

// Connects, logs in, sends itself a message and waits for it, then vanishes: half close without
// a WebSocket close, half reset.
asio::awaitable<void> churner(int n, Stats& stats, const bool& done) {
  long round = 0;
  while (!done) {
    std::string id = "8" + std::to_string(1000000 + n) + std::to_string(round % 10);
    try {
      auto ws = co_await connect_login(id, "", own_address(3, n));
      co_await ws->async_write(asio::buffer(R"({"type":"ice","target":")" + id + R"(","candidate":"x"})"),
                               use_awaitable);
      beast::flat_buffer buf;
      co_await ws->async_read(buf, use_awaitable);
      if (buf.size() == 0 || beast::buffers_to_string(buf.data()).find("\"source\"") == std::string::npos)
        ++stats.churn_failures;
      auto& s = beast::get_lowest_layer(*ws).socket();
      if (round % 2) s.set_option(asio::socket_base::linger(true, 0));
      s.close();
      ++stats.churned;
    } catch (const std::exception&) {
      ++stats.churn_failures;  // the previous round's ID may still be held
    }
    ++round;
  }
}

// The first bytes of a masked text frame that announces `size` bytes.
std::string frame_head(uint64_t size) {
  std::string head = {'\x81', static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xff);
  return head + std::string(4, '\0');
}

// Waits `d`; true when the relay closed the socket (or sent anything) meanwhile.
asio::awaitable<bool> closed_within(tcp::socket& s, std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  char sink[256];
  auto r = co_await (s.async_read_some(asio::buffer(sink), as_tuple(use_awaitable)) ||
                     timer.async_wait(as_tuple(use_awaitable)));
  co_return r.index() == 0;
}

// Never logs in: opens a socket (or, `idle`, only a TCP connection) and sends a 254 KB message a
// byte every half second; starts again whenever the relay drops it.
asio::awaitable<void> stranger(Stats& stats, const bool& done, bool idle) {
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  while (!done) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port),
                                         as_tuple(use_awaitable));
    if (!ec && !idle) {
      asio::streambuf reply;
      std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(upgrade), as_tuple(use_awaitable));
      if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read_until(s, reply, "\r\n\r\n", as_tuple(use_awaitable));
      if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(frame_head(254000) + "x"),
                                                                      as_tuple(use_awaitable));
    }
    while (!ec && !done) {
      if (co_await closed_within(s, 500ms)) break;
      if (!idle) std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer("x", 1), as_tuple(use_awaitable));
    }
    ++stats.strangers_dropped;
  }
}

// Logs in, sends most of a 250 KB message and stalls, a byte every half second; logs in again
// whenever the relay drops it.
asio::awaitable<void> hog(int n, Stats& stats, const bool& done) {
  const std::string id = "4" + std::to_string(10000000 + n);
  while (!done) {
    try {
      auto ws = co_await connect_login(id, "", own_address(4, n));
      auto& s = beast::get_lowest_layer(*ws).socket();
      co_await asio::async_write(s, asio::buffer(frame_head(250000) + std::string(240000, 'x')), use_awaitable);
      while (!done) {
        if (co_await closed_within(s, 500ms)) break;
        co_await asio::async_write(s, asio::buffer("x", 1), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    ++stats.hogs_dropped;
  }
}

// Tries a pair's ID with a key of its own now and then; counts the logins that went through.
asio::awaitable<void> thief(int n, int pairs, Stats& stats, const bool& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (long round = 0; !done; ++round) {
    const std::string target = "5" + std::to_string(10000000 + (n + round) % std::max(pairs, 1));
    try {
      Ws ws(co_await asio::this_coro::executor);
      co_await beast::get_lowest_layer(ws).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port), use_awaitable);
      co_await ws.async_handshake("127.0.0.1", "/ws", use_awaitable);
      ws.text(true);
      const std::string login = R"({"id":")" + target + R"(","key":")" + std::string(64, 't') + R"(","type":"login"})";
      co_await ws.async_write(asio::buffer(login), use_awaitable);
      co_await ws.async_write(asio::buffer(std::string(R"({"type":"ping"})")), use_awaitable);
      ++stats.thefts_tried;
      // A refusal comes first; a pong means the login went through.
      beast::flat_buffer buf;
      co_await ws.async_read(buf, use_awaitable);
      if (beast::buffers_to_string(buf.data()) == R"({"type":"pong"})") ++stats.thefts;
    } catch (const std::exception&) {
    }
    timer.expires_after(200ms);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
}

// Logs in fresh IDs with a key, one connection each, from 127.0.0.<10 + address>, as fast as the
// relay answers. IDs: "2", the address (two digits), the flooder and a count.
asio::awaitable<void> flooder(int n, int address, std::chrono::seconds delay, Stats& stats, const bool& done) {
  asio::steady_timer wait(co_await asio::this_coro::executor, delay);
  co_await wait.async_wait(as_tuple(use_awaitable));
  const std::string source = "127.0.0." + std::to_string(10 + address);
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "2%02d%02d", address % 100, n % 100);
  for (long round = 0; !done; ++round) {
    char id[32];
    std::snprintf(id, sizeof id, "%s%04ld", prefix, round % 10000);
    try {
      auto ws = co_await connect_login(id, std::string(64, 'f'), source);
      ++stats.flood_logins;
      beast::get_lowest_layer(*ws).socket().close();
    } catch (const std::exception&) {
      ++stats.flood_failures;
    }
  }
}

asio::awaitable<void> refuser(int n, Stats& stats, const bool& done) {
  const std::string frame(255000, '1');
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done) {
    try {
      auto ws = co_await connect_login("3" + std::to_string(90000000 + n), "", own_address(5, n));
      auto next = Clock::now();
      while (!done) {
        co_await ws->async_write(asio::buffer(frame), use_awaitable);
        ++stats.refused_sent;
        next += std::chrono::microseconds(1000000 / 45);
        timer.expires_at(next);
        co_await timer.async_wait(as_tuple(use_awaitable));
      }
    } catch (const std::exception&) {
      ++stats.refused_closed;
    }
  }
}

// Reads and drops whatever arrives until the connection ends.
asio::awaitable<void> drain(std::shared_ptr<Ws> ws) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// Sends valid objects of 255 KB to an ID nobody holds, 45 a second, logging in again when closed.
asio::awaitable<void> offline_sender(int n, std::string source, Stats& stats, const bool& done) {
  const std::string object = R"({"type":"x","target":"nobody","n":0.)" + std::string(255000, '1') + "}";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done) {
    try {
      // Arguments as named values: g++ 12 mishandles temporaries made inside a co_await.
      const std::string id = "3" + std::to_string(80000000 + n), from = source.empty() ? "127.0.0.9" : source;
      std::shared_ptr<Ws> ws = co_await connect_login(id, "", from);
      // Answers are read (and dropped) so that the relay's replies never back up; the reader keeps
      // the socket until its read ends.
      asio::co_spawn(co_await asio::this_coro::executor, drain(ws), asio::detached);
      auto next = Clock::now();
      while (!done) {
        co_await ws->async_write(asio::buffer(object), use_awaitable);
        ++stats.offline_sent;
        next += std::chrono::microseconds(1000000 / 45);
        timer.expires_at(next);
        co_await timer.async_wait(as_tuple(use_awaitable));
      }
      beast::get_lowest_layer(*ws).socket().close();
      timer.expires_after(100ms);  // its reader lets go of it
      co_await timer.async_wait(as_tuple(use_awaitable));
    } catch (const std::exception&) {
      ++stats.offline_closed;
    }
    // Logging in again after a pause: an ID the relay has not bound yet waits for its budget.
    timer.expires_after(200ms);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
}

// One new host of a batch: logs in with its key until the relay takes it, waiting the time the
// relay names (and up to a tenth more, at least a second) whenever it is deferred.
asio::awaitable<void> batch_host(int n, Stats& stats, std::vector<double>& bound_at, Clock::time_point t0) {
  const std::string id = "1" + std::to_string(50000000 + n), key = key_of(id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::mt19937 random(static_cast<unsigned>(n));
  for (;;) {
    std::string answer;
    try {
      Ws ws(co_await asio::this_coro::executor);
      auto& s = beast::get_lowest_layer(ws).socket();
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.50"), 0));
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port), use_awaitable);
      co_await ws.async_handshake("127.0.0.1", "/ws", use_awaitable);
      ws.text(true);
      co_await ws.async_write(asio::buffer(R"({"id":")" + id + R"(","key":")" + key + R"(","type":"login"})"),
                              use_awaitable);
      co_await ws.async_write(asio::buffer(std::string(R"({"type":"ping"})")), use_awaitable);
      beast::flat_buffer buf;
      co_await ws.async_read(buf, use_awaitable);
      answer = beast::buffers_to_string(buf.data());
    } catch (const std::exception&) {
    }
    if (answer == R"({"type":"pong"})") {
      bound_at[static_cast<size_t>(n)] = std::chrono::duration<double>(Clock::now() - t0).count();
      ++stats.batch_bound;
      co_return;  // (the host would stay connected; the ID is bound either way)
    }
    double named = 5;
    auto at = answer.find("try again in ");
    if (at != std::string::npos) {
      named = std::atof(answer.c_str() + at + 13);
      ++stats.batch_deferrals;
    }
    named = std::clamp(named, 1.0, 3600.0);
    std::uniform_real_distribution<double> spread(0, std::max(1.0, named / 10));
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(named + spread(random))));
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
}

long relay_cpu_ticks() {
  std::ifstream in("/proc/" + std::to_string(g_relay) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rest = stat.substr(stat.rfind(')') + 2);
  long utime = 0, stime = 0;
  std::sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
  return utime + stime;
}

// Whether a login under `id` with `key` from `source` is accepted: a refusal comes before the pong.
asio::awaitable<bool> accepted(std::string id, std::string key, std::string source) {
  try {
    Ws ws(co_await asio::this_coro::executor);
    auto& s = beast::get_lowest_layer(ws).socket();
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port), use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/ws", use_awaitable);
    ws.text(true);
    co_await ws.async_write(asio::buffer(R"({"id":")" + id + R"(","key":")" + key + R"(","type":"login"})"),
                            use_awaitable);
    co_await ws.async_write(asio::buffer(std::string(R"({"type":"ping"})")), use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, use_awaitable);
    co_return beast::buffers_to_string(buf.data()) == R"({"type":"pong"})";
  } catch (const std::exception&) {
    co_return false;
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  const char* dir = std::getenv("ZVR_BINARY_DIR");
  s.relay = std::string(dir ? dir : ".") + "/server/zvr_relay";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds") s.seconds = std::stoi(v);
    else if (a == "--hold") s.hold = std::stoi(v);
    else if (a == "--pairs") s.pairs = std::stoi(v);
    else if (a == "--rate") s.rate = std::stoi(v);
    else if (a == "--churn") s.churn = std::stoi(v);
    else if (a == "--strangers") s.strangers = std::stoi(v);
    else if (a == "--idle") s.idle = std::stoi(v);
    else if (a == "--hogs") s.hogs = std::stoi(v);
    else if (a == "--thieves") s.thieves = std::stoi(v);
    else if (a == "--max-memory") s.max_memory = v;
    else if (a == "--relay") s.relay = v;
    else if (a == "--bindings") s.bindings = std::stoi(v);
    else if (a == "--flood") s.flood = std::stoi(v);
    else if (a == "--refused") s.refused = std::stoi(v);
    else if (a == "--offline") s.offline = std::stoi(v);
    else if (a == "--offline-source") s.offline_source = v;
    else if (a == "--batch") s.batch = std::stoi(v);
    else if (a == "--flood-addresses") s.flood_addresses = std::max(1, std::stoi(v));
  }
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  char state_dir[] = "/tmp/relay_soak.XXXXXX";
  if (!mkdtemp(state_dir)) return 1;
  const std::string state = std::string(state_dir) + "/bindings";
  if (s.bindings > 0) prefill_state(state, s.bindings);
  const double start_ms = start_relay(s.relay, state, s.max_memory);
  const size_t base_fds = relay_fds(), base_rss = relay_rss_kib();
  std::printf("relay_soak: relay on port %u; started in %.0f ms with a %.1f MiB state file; baseline %zu "
              "descriptors, %zu KiB RSS\n",
              g_port, start_ms, file_mib(state), base_fds, base_rss);

  asio::io_context io(1);
  Stats stats;
  std::vector<std::unique_ptr<Ws>> held;
  bool done = false;

  auto t0 = Clock::now();
  for (int i = 0; i < s.hold; ++i) asio::co_spawn(io, hold_client(i, stats, held), asio::detached);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  auto post_sync = [&](auto f) {
    std::promise<void> p;
    asio::post(io, [&] {
      f();
      p.set_value();
    });
    p.get_future().wait();
  };
  while (stats.held < s.hold && Clock::now() - t0 < 120s) std::this_thread::sleep_for(100ms);
  const size_t held_fds = relay_fds(), held_rss = relay_rss_kib();
  std::printf("held %ld clients in %.1f s: %zu descriptors, %zu KiB RSS (%.1f KiB per client)\n", stats.held.load(),
              std::chrono::duration<double>(Clock::now() - t0).count(), held_fds, held_rss,
              s.hold ? double(held_rss - base_rss) / s.hold : 0.0);

  auto flags = std::make_unique<bool[]>(s.pairs);
  for (int i = 0; i < s.pairs; ++i) {
    flags[i] = false;
    asio::co_spawn(io, pair(i, s.rate, stats, done, flags[i]), asio::detached);
  }
  bool churn_done = false;
  for (int i = 0; i < s.churn; ++i) asio::co_spawn(io, churner(i, stats, churn_done), asio::detached);
  // Attackers start once the pairs are logged in (the thieves must find the IDs bound).
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < s.strangers; ++i) asio::co_spawn(io, stranger(stats, churn_done, false), asio::detached);
  for (int i = 0; i < s.idle; ++i) asio::co_spawn(io, stranger(stats, churn_done, true), asio::detached);
  for (int i = 0; i < s.hogs; ++i) asio::co_spawn(io, hog(i, stats, churn_done), asio::detached);
  for (int i = 0; i < s.thieves; ++i) asio::co_spawn(io, thief(i, s.pairs, stats, churn_done), asio::detached);
  for (int i = 0; i < s.refused; ++i) asio::co_spawn(io, refuser(i, stats, churn_done), asio::detached);
  for (int i = 0; i < s.offline; ++i)
    asio::co_spawn(io, offline_sender(i, s.offline_source, stats, churn_done), asio::detached);
  std::vector<double> batch_bound_at(static_cast<size_t>(s.batch), -1);
  const auto batch_t0 = Clock::now();
  for (int i = 0; i < s.batch; ++i)
    asio::co_spawn(io, batch_host(i, stats, batch_bound_at, batch_t0), asio::detached);
  for (int i = 0; i < s.flood; ++i)
    asio::co_spawn(io, flooder(i, i % s.flood_addresses, std::chrono::seconds(s.seconds / 2), stats, churn_done),
                   asio::detached);
  const size_t pre_fds = held_fds + 2 * s.pairs;

  std::printf("%4s %8s %9s %8s %8s %6s %9s %9s %8s %9s %6s %9s %9s %5s\n", "t", "fds", "rss_KiB", "sent", "recv", "lost",
              "p50_us", "p99_us", "churned", "strangers", "hogs", "flood", "state_MiB", "cpu%");
  long prev_churned = 0, prev_ticks = relay_cpu_ticks();
  size_t peak_rss = 0, peak_fds = 0;
  for (int sec = 1; sec <= s.seconds + 5; ++sec) {
    std::this_thread::sleep_for(1s);
    if (sec == s.seconds) post_sync([&] { churn_done = true; });
    std::vector<double> lat;
    post_sync([&] { lat.swap(stats.latencies_us); });
    double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99);
    long churned = stats.churned;
    const long ticks = relay_cpu_ticks();
    const double cpu = 100.0 * double(ticks - prev_ticks) / double(sysconf(_SC_CLK_TCK));
    prev_ticks = ticks;
    std::printf("%4d %8zu %9zu %8ld %8ld %6ld %9.0f %9.0f %8ld %9ld %6ld %9ld %9.1f %5.0f%s\n", sec, relay_fds(),
                relay_rss_kib(), stats.sent.load(), stats.received.load(), stats.sent.load() - stats.received.load(),
                p50, p99, churned - prev_churned, stats.strangers_dropped.load(), stats.hogs_dropped.load(),
                stats.flood_logins.load(), file_mib(state), cpu,
                sec > s.seconds ? "  (churn and attackers stopped)" : "");
    peak_rss = std::max(peak_rss, relay_rss_kib());
    peak_fds = std::max(peak_fds, relay_fds());
    std::fflush(stdout);
    prev_churned = churned;
  }
  const size_t after_fds = relay_fds(), after_rss = relay_rss_kib();
  post_sync([&] { done = true; });
  bool all_stopped = false;
  for (int i = 0; i < 50 && !all_stopped; ++i) {
    std::this_thread::sleep_for(100ms);
    post_sync([&] {
      all_stopped = true;
      for (int j = 0; j < s.pairs; ++j) all_stopped = all_stopped && flags[j];
    });
  }
  std::printf("after churn: %zu descriptors (before churn %zu), %zu KiB RSS (before churn %zu)\n", after_fds, pre_fds,
              after_rss, held_rss);
  std::printf("churn rounds: %ld, failed rounds: %ld; held clients still logged in: %ld of %d\n",
              stats.churned.load(), stats.churn_failures.load(), stats.held.load(), s.hold);
  std::printf("pairs: %ld sent, %ld received, %ld lost, %ld errors\n", stats.sent.load(), stats.received.load(),
              stats.sent.load() - stats.received.load(), stats.errors.load());
  std::printf("attackers: strangers dropped %ld times, hogs dropped %ld times, %ld thefts of %ld tries; "
              "peak %zu descriptors, %zu KiB RSS\n",
              stats.strangers_dropped.load(), stats.hogs_dropped.load(), stats.thefts.load(),
              stats.thefts_tried.load(), peak_fds, peak_rss);

  if (s.offline > 0)
    std::printf("objects to an offline ID: %ld sent by %d connections from %s, closed by the relay %ld times\n",
                stats.offline_sent.load(), s.offline, s.offline_source.empty() ? "127.0.0.9" : s.offline_source.c_str(),
                stats.offline_closed.load());
  if (s.batch > 0) {
    std::vector<double> times;
    post_sync([&] { times = batch_bound_at; });
    std::sort(times.begin(), times.end());
    const long unbound = std::count(times.begin(), times.end(), -1.0);
    if (unbound == s.batch) times.assign(static_cast<size_t>(s.batch) + 1, -1);
    std::printf("batch: %ld of %d new hosts from one address bound (%ld deferrals); the first at %.1f s, half at %.1f s, "
                "the last at %.1f s\n",
                stats.batch_bound.load(), s.batch, stats.batch_deferrals.load(), times[static_cast<size_t>(unbound)],
                times[static_cast<size_t>(unbound) + (times.size() - static_cast<size_t>(unbound)) / 2], times.back());
  }
  if (s.refused > 0)
    std::printf("refused frames: %ld sent by %d connections, closed by the relay %ld times\n",
                stats.refused_sent.load(), s.refused, stats.refused_closed.load());
  if (s.flood > 0) {
    // The next new device, from an address of its own, and a stranger's key after it.
    auto run = [&](std::string id, std::string key, std::string source) {
      auto f = asio::co_spawn(io, accepted(id, key, source), asio::use_future);
      return f.get();
    };
    bool device = run("199999999", std::string(64, 'd'), "127.0.0.200");
    bool stranger = run("199999999", std::string(64, 's'), "127.0.0.201");
    std::printf("flood: %ld logins with fresh IDs (%ld failed); the next device %s, a stranger's key after it %s\n",
                stats.flood_logins.load(), stats.flood_failures.load(), device ? "logged in" : "was REFUSED",
                stranger ? "TOOK ITS ID" : "was refused");
  }
  const double stop_ms = stop_relay();
  std::printf("stop: %.0f ms; state file %.1f MiB\n", stop_ms, file_mib(state));
  if (s.flood > 0) {
    // Flood IDs that made it into the file, per address.
    std::ifstream in(state);
    std::string line;
    std::vector<long> bound(s.flood_addresses, 0);
    std::vector<std::string> seen;
    while (std::getline(in, line))
      if (line.size() > 3 && line[0] == '2') {
        seen.push_back(line.substr(0, line.find(' ')));
      }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (const auto& id : seen) {
      int a = std::atoi(id.substr(1, 2).c_str());
      if (a < s.flood_addresses) ++bound[a];
    }
    std::printf("bound flood IDs per address over %d s:", s.seconds);
    for (long b : bound) std::printf(" %ld", b);
    std::printf("\n");
  }
  if (s.bindings > 0) {
    const double again_ms = start_relay(s.relay, state, s.max_memory);
    std::printf("restart on the compacted file: started in %.0f ms, %zu KiB RSS; ", again_ms, relay_rss_kib());
    std::fflush(stdout);
    std::printf("stopped in %.0f ms\n", stop_relay());
  }
  std::filesystem::remove_all(state_dir);
  io.stop();
  runner.join();
  return 0;
}
