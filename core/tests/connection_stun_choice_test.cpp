// Of several STUN servers the connection gets the first that resolves, without waiting on later
// ones and within a bound.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>

#include "connection/stun_choice.h"
#include "runtime.h"
#include "support/run_awaitable.h"

namespace zvr {
namespace {

using namespace std::chrono_literals;

// A resolver whose answer and delay are set per host.
struct Answer {
  // What the scripted resolver answers for the host.
  bool resolves;
  // How long it waits on a real steady timer before answering.
  std::chrono::milliseconds after;
};
// The table is copied into the resolver; a host not in it fails at once with no wait.
StunResolver scripted(std::map<std::string, Answer> table) {
  return [table](const StunCandidate& c) -> asio::awaitable<bool> {
    auto it = table.find(c.host);
    if (it == table.end()) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, it->second.after);
    co_await t.async_wait(asio::use_awaitable);
    co_return it->second.resolves;
  };
}

TEST(StunChoice, CandidatesAreTheUsableStunUrlsInOrderWithoutRepeats) {
  std::vector<IceServer> servers(2);
  servers[0].urls = {"stun:a.example:19302", "turn:relay.example:80", "stun:b.example", "bogus"};
  servers[1].urls = {"stun:a.example:19302", "stun:[::1]:3479"};
  auto c = stun_candidates(servers);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].uri, "stun://a.example:19302");
  EXPECT_EQ(c[0].host, "a.example");
  EXPECT_EQ(c[0].port, 19302);
  EXPECT_EQ(c[1].uri, "stun://b.example:3478");
  EXPECT_EQ(c[2].host, "::1");
  EXPECT_EQ(c[2].port, 3479);
}

TEST(StunChoice, TheFirstThatResolvesInListOrderWins) {
  Runtime rt{2, 1};
  std::vector<IceServer> servers(1);
  servers[0].urls = {"stun:one:1", "stun:two:2", "stun:three:3"};
  const auto candidates = stun_candidates(servers);
  struct Case {
    const char* name;
    std::map<std::string, Answer> table;
    std::chrono::milliseconds bound;
    std::string chosen;
    bool resolved;
  };
  // List order beats speed: one at 40 ms wins over two at 0 ms. Under the 100 ms bound, one (10 s)
  // is given up, two is unknown and fails, and three wins.
  const Case cases[] = {
      {"first resolves", {{"one", {true, 0ms}}, {"two", {true, 0ms}}}, 2s, "stun://one:1", true},
      {"first fails", {{"one", {false, 0ms}}, {"two", {true, 5ms}}, {"three", {true, 0ms}}}, 2s, "stun://two:2", true},
      {"an earlier slower one still wins", {{"one", {true, 40ms}}, {"two", {true, 0ms}}}, 2s, "stun://one:1", true},
      {"none resolves: the first is kept", {}, 2s, "stun://one:1", false},
      {"the bound ends the wait", {{"one", {true, 10s}}, {"three", {true, 0ms}}}, 100ms, "stun://three:3", true},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto choice = test::run(rt, choose_stun_server(candidates, scripted(c.table), c.bound));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(choice.chosen) << c.name;
    EXPECT_EQ(*choice.chosen, c.chosen) << c.name;
    EXPECT_EQ(choice.resolved, c.resolved) << c.name;
    // With three candidates, unused is the two not chosen in every case.
    EXPECT_EQ(choice.unused.size(), 2u) << c.name;
    // Never held for a resolution after the choice was settled (the 10 s one).
    EXPECT_LT(took, 5s) << c.name;
  }
  // No candidates yields no choice, with the default bound.
  EXPECT_FALSE(test::run(rt, choose_stun_server({}, scripted({}))).chosen);
  rt.stop();
}

}  // namespace
}  // namespace zvr
