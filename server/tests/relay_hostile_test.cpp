// The relay under hostile clients and churn: zvr_relay started from the build tree on loopback.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "relay_harness.h"

namespace zvr::relay_test {
namespace {

using Json = nlohmann::json;

const std::string kOffline = R"({"message":"Target offline","type":"error"})";
const std::string kInvalid = R"({"message":"Invalid message","type":"error"})";
const std::string kIdInUse = R"({"message":"Login refused: ID already in use","type":"error"})";
const std::string kBusy = R"({"message":"Target busy: message dropped","type":"error"})";
const std::string kTooManyRefused = R"({"message":"Too many refused messages","type":"error"})";

std::string ice_to(const std::string& id, const std::string& candidate = "c") {
  return R"({"type":"ice","target":")" + id + R"(","candidate":")" + candidate + R"("})";
}

TEST(RelayMessages, RefusesDeepNestingAndForwardsTheBytesItReceived) {
  Relay relay;
  Client a(relay.port()), b(relay.port());
  a.login("111111111");
  b.login("222222222");

  {
    // Far under the frame cap, far deeper than anyone needs (from a connection of its own: a
    // refused frame of this size costs most of a connection's refusals).
    Client deep_sender(relay.port());
    deep_sender.login("333333333");
    const std::string deep = R"({"type":"ice","target":"222222222","candidate":)" + std::string(60000, '[') +
                             std::string(60000, ']') + "}";
    auto got = deep_sender.round_trip(deep);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<std::string>{kInvalid});
  }

  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> forwarded;  // nullopt: refused as invalid
  };
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const Case cases[] = {
      {"spacing, key order, number spelling and escapes kept",
       "{ \"candidate\" : \"a\\u00e9\" ,\"n\":12345678901234567890123, \"f\":1.50E+3,\n"
       "  \"target\":\"222222222\",\"type\":\"ice\" }",
       "{\"candidate\" : \"a\\u00e9\",\"n\":12345678901234567890123,\"f\":1.50E+3,"
       "\"target\":\"222222222\",\"type\":\"ice\",\"source\":\"111111111\"}"},
      {"spoofed source replaced",
       R"({"source":"999999999","type":"ice","target":"222222222"})",
       R"({"type":"ice","target":"222222222","source":"111111111"})"},
      {"spoofed source spelled with escapes and given twice",
       R"({"type":"ice","sour\u0063e":"999999999","target":"222222222","source":{"x":[1]}})",
       R"({"type":"ice","target":"222222222","source":"111111111"})"},
      {"nested source keys are the sender's business",
       R"({"type":"ice","target":"222222222","x":{"source":"s","a":[{"source":1}]}})",
       R"({"type":"ice","target":"222222222","x":{"source":"s","a":[{"source":1}]},"source":"111111111"})"},
      {"deepest nesting accepted", R"({"type":"ice","target":"222222222","d":)" + nest(31) + "}",
       R"({"type":"ice","target":"222222222","d":)" + nest(31) + R"(,"source":"111111111"})"},
      {"one level deeper", R"({"type":"ice","target":"222222222","d":)" + nest(32) + "}", std::nullopt},
      {"target given twice", R"({"type":"ice","target":"222222222","target":"111111111"})", std::nullopt},
      {"type given twice", R"({"type":"ice","type":"offer","target":"222222222"})", std::nullopt},
      {"trailing bytes", R"({"type":"ice","target":"222222222"} x)", std::nullopt},
      {"top-level array", R"([{"type":"ice","target":"222222222"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = a.round_trip(c.sent);
    ASSERT_TRUE(replies);
    if (c.forwarded) {
      EXPECT_TRUE(replies->empty());
      EXPECT_EQ(b.next(), *c.forwarded);
    } else {
      EXPECT_EQ(*replies, std::vector<std::string>{kInvalid});
    }
  }
  EXPECT_FALSE(b.next(50ms));
  EXPECT_TRUE(relay.running());
}

TEST(RelayConnections, AbruptDisconnectsFreeTheDescriptorAndTheId) {
  Relay relay;
  Client probe(relay.port());
  probe.login("900000000");
  {
    // One client comes and goes first: what the relay opens once, on its first departure, is
    // part of the baseline (the sanitizer build opens such a descriptor).
    auto warm = std::make_unique<Client>(relay.port());
    warm->login("100000009");
    warm->vanish(true);
    ASSERT_TRUE(eventually([&] { return offline(probe, "100000009"); }));
  }
  const size_t baseline = relay.open_files();

  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed without closing handshake");
    std::vector<std::unique_ptr<Client>> gone;
    for (int i = 0; i < 20; ++i) {
      // Each from an address of its own, as 20 machines would: one address makes only a few new IDs at once.
      auto c = std::make_unique<Client>(relay.port(), true, 0, std::nullopt, "127.0.1." + std::to_string(1 + i));
      ASSERT_EQ(c->login("1000000" + std::to_string(10 + i)), std::vector<std::string>{});
      ASSERT_EQ(probe.round_trip(ice_to("1000000" + std::to_string(10 + i))), std::vector<std::string>{});
      EXPECT_TRUE(c->next());
      gone.push_back(std::move(c));
    }
    for (auto& c : gone) c->vanish(reset);
    EXPECT_TRUE(eventually([&] { return relay.open_files() == baseline; })) << relay.open_files();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(offline(probe, "1000000" + std::to_string(10 + i)));
    // The IDs are free for their owners' next login.
    Client back(relay.port());
    EXPECT_EQ(back.login("100000010"), std::vector<std::string>{});
  }
}

TEST(RelayConnections, AcceptsAgainOnceDescriptorsComeBack) {
  Relay relay({}, 40);
  Client served(relay.port());
  served.login("111111111");

  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> hogs;
  for (int i = 0; i < 60; ++i) {
    hogs.emplace_back(io);
    hogs.back().connect({asio::ip::make_address("127.0.0.1"), relay.port()});
  }
  ASSERT_TRUE(eventually([&] { return relay.open_files() >= 39; })) << relay.open_files();

  // Out of descriptors with clients waiting: the relay neither spins nor stops serving.
  long before = relay.cpu_ticks();
  std::this_thread::sleep_for(1s);  // a measuring window, not a synchronisation
  long used = relay.cpu_ticks() - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks in one second";
  EXPECT_EQ(served.round_trip(R"({"type":"ping"})"), std::vector<std::string>{});

  hogs.clear();
  std::unique_ptr<Client> late;
  EXPECT_TRUE(eventually([&] {
    try {
      late = std::make_unique<Client>(relay.port());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->login("222222222"), std::vector<std::string>{});
  EXPECT_EQ(served.round_trip(ice_to("222222222", "after")), std::vector<std::string>{});
  EXPECT_EQ(Json::parse(late->next().value_or("null"))["candidate"], "after");
}

TEST(RelayLogins, ALiveLoginKeepsItsId) {
  Relay relay({"--ping-interval", "60", "--ping-timeout", "2"});
  Client peer(relay.port());
  peer.login("333333333");

  {
    SCOPED_TRACE("holder answers");
    Client holder(relay.port()), thief(relay.port());
    holder.login("111111111");
    EXPECT_EQ(thief.login("111111111"), std::vector<std::string>{kIdInUse});
    EXPECT_TRUE(thief.wait_closed());
    EXPECT_EQ(peer.round_trip(ice_to("111111111", "for the holder")), std::vector<std::string>{});
    EXPECT_EQ(Json::parse(holder.next().value_or("null"))["candidate"], "for the holder");
    // Logging in again under one's own ID is no contest.
    EXPECT_EQ(holder.login("111111111"), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("holder stopped answering pings");
    Client holder(relay.port(), /*reading=*/false);
    holder.send(R"({"id":"444444444","type":"login"})");
    holder.send(R"({"type":"ping"})");
    ASSERT_EQ(holder.read_one(), R"({"type":"pong"})");
    Client first_try(relay.port());
    EXPECT_EQ(first_try.login("444444444"), std::vector<std::string>{kIdInUse});
    // The refusal pinged the holder; once that ping goes unanswered the ID passes on.
    std::unique_ptr<Client> next_try;
    EXPECT_TRUE(eventually([&] {
      next_try = std::make_unique<Client>(relay.port());
      return next_try->login("444444444").empty();
    }));
    EXPECT_EQ(peer.round_trip(ice_to("444444444", "for the new login")), std::vector<std::string>{});
    EXPECT_EQ(Json::parse(next_try->next().value_or("null"))["candidate"], "for the new login");
  }
}

TEST(RelayLiveness, SilentClientsArePingedAndDroppedWhenTheyDoNotAnswer) {
  Relay relay({"--ping-interval", "0.2", "--ping-timeout", "0.3"});
  Client probe(relay.port()), quiet(relay.port());
  probe.login("900000000");
  quiet.login("111111111");
  Client mute(relay.port(), /*reading=*/false);
  mute.send(R"({"id":"222222222","type":"login"})");
  mute.send(R"({"type":"ping"})");
  ASSERT_EQ(mute.read_one(), R"({"type":"pong"})");
  const size_t with_mute = relay.open_files();

  EXPECT_TRUE(eventually([&] { return offline(probe, "222222222"); }, 5s));
  EXPECT_TRUE(eventually([&] { return relay.open_files() == with_mute - 1; }, 5s));
  // A client that answers stays, however long it says nothing itself.
  EXPECT_TRUE(eventually([&] { return quiet.pings() >= 5; }, 5s));
  EXPECT_FALSE(offline(probe, "111111111"));
  EXPECT_EQ(Json::parse(quiet.next().value_or("null"))["candidate"], "probe");
}

TEST(RelayMemory, AReceiverThatDoesNotReadIsDroppedAndItsSendersTold) {
  Relay relay({"--max-message", "70000", "--max-rate", "100000", "--ping-interval", "0.5", "--ping-timeout", "1"});
  Client sender(relay.port()), a(relay.port()), b(relay.port());
  sender.login("100000000");
  a.login("200000001");
  b.login("200000002");
  Client slow(relay.port(), /*reading=*/false, 4096);
  slow.send(R"({"id":"300000000","type":"login"})");
  slow.send(R"({"type":"ping"})");
  ASSERT_EQ(slow.read_one(), R"({"type":"pong"})");

  // The sender keeps the slow receiver fed, backing off whenever it is told it has queued as much
  // as it may there, until the receiver is dropped for not answering; a live pair loses nothing.
  // Pushed back at most once a second with one refusal's worth of bytes: the pace the relay lets
  // a connection be refused at, whatever time a busy machine takes to drop the receiver.
  const std::string blob(16000, 'x');
  bool told = false;
  int sent_ab = 0;
  EXPECT_TRUE(eventually([&] {
    sender.send(ice_to("300000000", blob));
    a.send(ice_to("200000002", std::to_string(sent_ab++)));
    bool backoff = false;
    while (auto reply = sender.next(0ms)) {
      backoff = backoff || *reply == kBusy;
      told = told || *reply == kOffline;
    }
    if (backoff) std::this_thread::sleep_for(1000ms);  // the sender's pace
    return told;
  }, 60s));
  EXPECT_TRUE(offline(sender, "300000000"));
  for (int i = 0; i < sent_ab; ++i) EXPECT_EQ(Json::parse(b.next().value_or("null"))["candidate"], std::to_string(i));
  EXPECT_TRUE(relay.running());
}

TEST(RelayFloods, AStrangersLargeMessagesDoNotKeepAHostOffline) {
  Relay relay;
  Client host(relay.port()), controller(relay.port()), stranger(relay.port());
  host.login("111000111");
  controller.login("222000222");
  stranger.login("333000333");
  // Five messages of 255 KB a second at the host, for a few seconds, beside a controller's offers.
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const std::string big = ice_to("111000111", std::string(255000, 'x'));
    while (!done) {
      auto next = std::chrono::steady_clock::now() + 1s;
      for (int i = 0; i < 5 && !done; ++i) stranger.try_send(big);
      std::this_thread::sleep_until(next);  // the flood's pace, not a synchronisation
    }
  });
  constexpr int kOffers = 20;
  for (int i = 0; i < kOffers; ++i) {
    controller.send(R"({"type":"offer","target":"111000111","sdp":")" + std::to_string(i) + R"("})");
    std::this_thread::sleep_for(200ms);  // the offers' pace
  }
  int offers = 0;
  ASSERT_TRUE(eventually([&] {
    while (auto f = host.next(0ms)) {
      auto j = Json::parse(*f, nullptr, false);
      if (j.is_object() && j.value("type", "") == "offer") {
        EXPECT_EQ(j["sdp"], std::to_string(offers++));
      }
    }
    return offers == kOffers;
  })) << offers << " of " << kOffers << " offers arrived";
  done = true;
  flood.join();
  EXPECT_FALSE(host.wait_closed(0ms));
  EXPECT_FALSE(offline(controller, "111000111"));
  // Nothing but the offers went wrong for the controller.
  while (auto f = controller.next(0ms)) EXPECT_EQ(Json::parse(*f).value("type", ""), "ice") << *f;
}

TEST(RelayFloods, AConnectionSendingWhatIsRefusedIsClosed) {
  Relay relay;
  Client a(relay.port()), b(relay.port());
  a.login("111000111");
  b.login("222000222");
  // Frames that can never be a message, at the largest size: refused at a glance, and after a
  // few the connection ends.
  const std::string number(255000, '1');
  for (int i = 0; i < 20 && a.try_send(number); ++i) {
  }
  std::vector<std::string> heard;
  while (auto f = a.next()) heard.push_back(*f);
  EXPECT_TRUE(a.wait_closed());
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), kTooManyRefused);
  EXPECT_LE(heard.size(), 12u);
  for (size_t i = 0; i + 1 < heard.size(); ++i) EXPECT_EQ(heard[i], kInvalid);
  Client c(relay.port());
  c.login("333000333");
  EXPECT_EQ(b.round_trip(ice_to("333000333", "still served")), std::vector<std::string>{});
  EXPECT_EQ(Json::parse(c.next().value_or("null"))["candidate"], "still served");
}

// Valid objects of the largest size to an ID nobody holds: each is parsed, so each costs its sender
// as much as the refusals it could have been, and their senders are closed after the first or
// second; a controller calling a host that is away (an offer and its candidates, a few times) is not.
TEST(RelayFloods, LargeObjectsToAnOfflineIdCloseTheirSendersButCallsToAnAbsentHostDoNot) {
  Relay relay;
  Client a(relay.port()), b(relay.port());
  a.login("111000111");
  b.login("222000222");
  // An offer of 10 KB, a dozen candidates and the end of candidates, five calls in two seconds.
  Client controller(relay.port(), true, 0, std::nullopt, "127.0.0.6");
  ASSERT_EQ(controller.login("444000444"), std::vector<std::string>{});
  for (int call = 0; call < 5; ++call) {
    if (call > 0) std::this_thread::sleep_for(400ms);  // the caller's pace (under 50 messages a second)
    controller.send(R"({"type":"offer","target":"555000555","sdp":")" + std::string(10000, 's') + R"("})");
    for (int c = 0; c < 12; ++c) controller.send(ice_to("555000555", "candidate:" + std::to_string(c) + " 1 udp 2122260223 192.0.2.1 5000" + std::to_string(c) + " typ host"));
    auto replies = controller.round_trip(ice_to("555000555", "null"));
    ASSERT_TRUE(replies);
    EXPECT_EQ(replies->size(), 14u) << "call " << call;
    for (const auto& r : *replies) EXPECT_EQ(r, kOffline);
  }
  EXPECT_FALSE(controller.wait_closed(0ms));
  const std::string object = R"({"type":"x","target":"nobody","n":0.)" + std::string(255000, '1') + "}";
  std::vector<std::unique_ptr<Client>> flooders;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    flooders.push_back(std::make_unique<Client>(relay.port(), true, 0, std::nullopt, "127.0.0.5"));
    ASSERT_EQ(flooders.back()->login("33300033" + std::to_string(i)), std::vector<std::string>{});
  }
  for (auto& f : flooders)
    threads.emplace_back([&object, c = f.get()] {
      for (int n = 0; n < 45 && c->try_send(object); ++n) {
      }
    });
  // Bystanders are served meanwhile.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(a.round_trip(ice_to("222000222", std::to_string(i))), std::vector<std::string>{});
    EXPECT_EQ(Json::parse(b.next().value_or("null"))["candidate"], std::to_string(i));
  }
  for (auto& f : flooders) {
    std::vector<std::string> heard;
    while (auto m = f->next()) heard.push_back(*m);
    EXPECT_TRUE(f->wait_closed()) << heard.size() << " " << (heard.empty() ? "" : heard.back());
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), kTooManyRefused);
    EXPECT_LE(heard.size(), 3u);
  }
  for (auto& t : threads) t.join();

}

// Every frame costs its sender: a connection sending the largest valid messages to a live receiver
// is read no faster than its budget of bytes (a burst of 4 MiB, then 1 MiB a second), while a
// neighbour on the same address goes on at once.
TEST(RelayFloods, AConnectionIsReadNoFasterThanItsBudgetOfBytes) {
  Relay relay({"--max-rate", "1000"});
  Client receiver(relay.port()), sender(relay.port(), true, 0, std::nullopt, "127.0.0.7"),
      neighbour(relay.port(), true, 0, std::nullopt, "127.0.0.7");
  receiver.login("111000111");
  sender.login("222000222");
  neighbour.login("333000333");
  const std::string big = ice_to("111000111", std::string(255000, 'x'));
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread flood([&] {
    while (!done && sender.try_send(big)) {
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(neighbour.round_trip(ice_to("111000111", "small " + std::to_string(i))), std::vector<std::string>{});
    std::this_thread::sleep_for(150ms);  // the neighbour's pace, not a synchronisation
  }
  done = true;
  sender.vanish(true);
  flood.join();
  // The relay may still read what the sender's socket held when it vanished: the span is up to the
  // arrival of the last large message (the relay read it before).
  int large = 0, small = 0;
  auto last_large = start;
  while (auto m = receiver.next(500ms)) {
    if (Json::parse(*m)["candidate"].get<std::string>().size() > 1000) {
      ++large;
      last_large = std::chrono::steady_clock::now();
    } else {
      ++small;
    }
  }
  const double seconds = std::chrono::duration<double>(last_large - start).count();
  EXPECT_EQ(small, 20);
  // What the burst and the rate allow, and the message being written when the time was taken.
  const double allowed = (4 * 1024.0 * 1024 + seconds * 1024 * 1024) / static_cast<double>(big.size()) + 2;
  EXPECT_LE(large, allowed) << "in " << seconds << " s";
  EXPECT_GE(large, 16) << "the burst";
}

// Strangers that connect and never log in: most open a socket and start a 254 KB message that
// they send a byte at a time; the rest never even ask for a socket. All of them are dropped once
// the login time is up, and what their unfinished messages hold stays within the memory cap.
TEST(RelayMemory, StrangersTricklingAMessageBeforeTheirLoginAreDropped) {
  namespace asio = boost::asio;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);
  constexpr int kStrangers = 1000, kIdle = 200;
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kStrangers + 200)) << "descriptor limit too low";
  constexpr size_t kCap = 32u << 20;
  Relay relay({"--login-timeout", "1", "--max-memory", std::to_string(kCap)}, 4096);
  Client a(relay.port()), b(relay.port());
  a.login("111111111");
  b.login("222222222");
  const size_t baseline_files = relay.open_files();
  const size_t baseline_kib = relay.rss_kib();

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
  sockets.reserve(kStrangers);
  // A masked text frame announcing 254,000 bytes, and its first bytes.
  std::string head = {'\x81', static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((254000ull >> shift) & 0xff);
  head += std::string(4, '\0') + std::string(100, 'x');
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < kStrangers; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect({asio::ip::make_address("127.0.0.1"), relay.port()});
    if (i < kIdle) continue;
    asio::write(sockets.back(), asio::buffer(upgrade));
    asio::streambuf reply;
    asio::read_until(sockets.back(), reply, "\r\n\r\n");
    asio::write(sockets.back(), asio::buffer(head));
  }

  // One byte at a time from every stranger until the relay has closed them all; honest clients
  // are served meanwhile.
  size_t peak_kib = relay.rss_kib();
  int rounds = 0;
  auto all_closed = [&] {
    size_t open = 0;
    for (auto& s : sockets) {
      boost::system::error_code ec;
      char byte = 'x';
      s.non_blocking(true);
      char sink[64];
      s.read_some(asio::buffer(sink), ec);
      if (ec == asio::error::would_block) {
        asio::write(s, asio::buffer(&byte, 1), ec);
        ++open;
      }
    }
    peak_kib = std::max(peak_kib, relay.rss_kib());
    ++rounds;
    return open == 0;
  };
  EXPECT_TRUE(eventually(all_closed, 20s));
  EXPECT_EQ(a.round_trip(R"({"type":"ice","target":"222222222","candidate":"still served"})"),
            std::vector<std::string>{});
  EXPECT_EQ(Json::parse(b.next().value_or("null"))["candidate"], "still served");
  EXPECT_TRUE(eventually([&] { return relay.open_files() == baseline_files; })) << relay.open_files();
  EXPECT_LT((peak_kib - baseline_kib) * 1024, kCap) << "relay grew from " << baseline_kib << " to " << peak_kib
                                                    << " KiB over " << rounds << " rounds";
  std::cout << "relay RSS " << baseline_kib << " KiB before, at most " << peak_kib << " KiB with " << kStrangers
            << " strangers\n";
  EXPECT_TRUE(relay.running());
}

struct HttpReply {
  unsigned status = 0;
  std::string body;
  size_t length = 0;
};

HttpReply http_request(unsigned short port, boost::beast::http::verb verb, const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "relay.example:8443");
  req.keep_alive(false);
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  if (verb == http::verb::head) parser.skip(true);
  http::read(s, buf, parser);
  auto& res = parser.get();
  return {res.result_int(), res.body(), std::stoul(std::string(res[http::field::content_length]))};
}

TEST(RelayPage, TheServedPagePointsAtTheRelaysOwnSocket) {
  auto root = std::filesystem::temp_directory_path() / ("zvr_relay_page_" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  const std::string page =
      "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"utf-8\" />\n"
      "    <link rel=\"stylesheet\" href=\"./assets/a.css\" />\n"
      "    <script type=\"module\" src=\"./assets/a.js\"></script>\n  </head>\n  <body>é</body>\n</html>\n";
  std::ofstream(root / "index.html", std::ios::binary) << page;
  std::ofstream(root / "other.html", std::ios::binary) << page;
  Relay relay({"--static", root.string()});
  namespace http = boost::beast::http;

  for (const char* target : {"/", "/index.html", "/?from=qr"}) {
    SCOPED_TRACE(target);
    auto r = http_request(relay.port(), http::verb::get, target);
    EXPECT_EQ(r.status, 200u);
    auto line_start = r.body.find("    <script>window.__SIGNALING_URL__=");
    ASSERT_NE(line_start, std::string::npos) << r.body;
    auto line_end = r.body.find('\n', line_start);
    std::string without = r.body;
    without.erase(line_start, line_end + 1 - line_start);
    EXPECT_EQ(without, page);
    // Before the page's own script, in the head.
    EXPECT_LT(line_start, r.body.find("<script type=\"module\""));
    EXPECT_EQ(http_request(relay.port(), http::verb::head, target).length, r.body.size());
  }
  EXPECT_EQ(http_request(relay.port(), http::verb::get, "/other.html").body, page);

  // The address follows whatever name and scheme the browser used.
  auto body = http_request(relay.port(), http::verb::get, "/").body;
  auto s = body.find("<script>") + 8;
  std::string script = body.substr(s, body.find("</script>") - s);
  for (auto [protocol, host, expected] : {std::tuple{"http:", "127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
                                          std::tuple{"https:", "relay.example", "wss://relay.example/ws"},
                                          std::tuple{"https:", "[::1]:8443", "wss://[::1]:8443/ws"}}) {
    std::string js = std::string("const window={},location={protocol:'") + protocol + "',host:'" + host +
                     "'};" + script + "process.stdout.write(window.__SIGNALING_URL__);";
    std::string cmd = "node -e \"$ZVR_JS\"";
    setenv("ZVR_JS", js.c_str(), 1);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), expected);
  }
  std::filesystem::remove_all(root);
}

TEST(RelayCommandLine, RefusesLimitsThatCannotWork) {
  for (const char* args : {"--max-queue 1000", "--max-message 70000 --max-queue 70000",
                           "--max-queue 2000000 --max-memory 1000000", "--ping-interval 0",
                           "--ping-timeout -1", "--ping-timeout soon", "--max-memory 0"}) {
    SCOPED_TRACE(args);
    std::string cmd = relay_binary() + " --listen 127.0.0.1:0 " + args + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << rc;
  }
}

}  // namespace
}  // namespace zvr::relay_test
