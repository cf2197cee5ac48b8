// The password guard with a stand-in for the secret store (a counter of the reads it is asked for)
// and a hand-moved clock; the state file in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/password_guard.h"

namespace zvr::security {
namespace {

using namespace std::chrono_literals;
using G = GuardOutcome;

struct Store {
  std::string password = "right";
  bool unavailable = false;
  std::atomic<int> reads{0};
  PasswordGuard::Checker checker() {
    return [this](std::string_view c) {
      ++reads;
      if (unavailable) return StoredMatch::Unavailable;
      return c == password ? StoredMatch::Match : StoredMatch::NoMatch;
    };
  }
};

struct Fixture {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'800'000'000s);
  Store store;
  std::optional<std::filesystem::path> file;
  std::unique_ptr<PasswordGuard> guard;

  GuardLimits limits;

  explicit Fixture(bool persisted = false, GuardLimits l = {}) : limits(l) {
    if (persisted) {
      auto dir = std::filesystem::temp_directory_path() /
                 ("zvr-guard-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(dir);
      file = dir / "guard.json";
    }
    reopen();
  }
  ~Fixture() {
    if (file) std::filesystem::remove_all(file->parent_path());
  }
  void reopen() {
    guard = std::make_unique<PasswordGuard>(file, limits, [this] { return now; });
  }
  G offer(const std::string& source, const std::string& pin, const std::string& session = "s") {
    return guard->check_offer(source, session, pin, store.checker());
  }
  G login(const std::string& source, const std::string& session, const std::string& pin) {
    return guard->check_login(source, session, pin, store.checker());
  }
};

std::string id(int n) { return std::to_string(300000000 + n); }

TEST(PasswordGuard, PerSourceLockOutDoublesAndEnds) {
  GuardLimits roomy;
  roomy.unknown_burst = 100;  // this test is about one source alone
  Fixture f(false, roomy);
  // Each step: wait, offer from one source, expected outcome, store reads so far.
  struct Step {
    std::chrono::seconds wait;
    const char* pin;
    G outcome;
    int reads;
  };
  const Step steps[] = {
      {0s, "w1", G::Wrong, 1},     {1s, "w2", G::Wrong, 2},      {1s, "w3", G::Wrong, 3},
      {1s, "w4", G::Wrong, 4},     {1s, "w5", G::Wrong, 5},      // fifth wrong: locked for 60 s
      {0s, "right", G::Refused, 5},                                // not even read
      {59s, "right", G::Refused, 5},
      {1s, "w6", G::Wrong, 6},                                     // lock-out over
      {1s, "w7", G::Wrong, 7},     {1s, "w8", G::Wrong, 8},      {1s, "w9", G::Wrong, 9},
      {1s, "w10", G::Wrong, 10},                                   // second lock-out: 120 s
      {119s, "right", G::Refused, 10},
      {1s, "right", G::Verified, 11},
      {0s, "w11", G::Wrong, 12},                                   // a success clears the record
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    f.now += s.wait;
    EXPECT_EQ(f.offer(id(1), s.pin), s.outcome);
    EXPECT_EQ(f.store.reads.load(), s.reads);
  }
  // The lock-out is one source's: another is checked meanwhile.
  EXPECT_EQ(f.offer(id(2), "right"), G::Verified);
}

TEST(PasswordGuard, LockOutNeverExceedsAnHour) {
  Fixture f;
  ASSERT_EQ(f.offer(id(1), "right"), G::Verified);  // known: only its own limit applies
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 5; ++i) f.offer(id(1), "wrong");
    EXPECT_LE(f.guard->blocked_for_ms(id(1)), 3'600'000);
    f.now += std::chrono::milliseconds(f.guard->blocked_for_ms(id(1)));
  }
  EXPECT_EQ(f.guard->blocked_for_ms(id(1)), 0);
}

TEST(PasswordGuard, RotatingSourcesShareABudgetThatKnownControllersNeverDrawFrom) {
  Fixture f;
  EXPECT_EQ(f.offer(id(0), "right"), G::Verified);  // the owner, from now on known
  EXPECT_TRUE(f.guard->is_known(id(0)));

  // An hour of a stranger logging in under a new ID for every guess, one a second.
  int checked = 0;
  for (int n = 1; n <= 3600; ++n) {
    f.now += 1s;
    if (f.offer(id(n), "guess") == G::Wrong) ++checked;
  }
  EXPECT_EQ(checked, f.store.reads.load() - 1);
  EXPECT_GE(checked, 30);
  EXPECT_LE(checked, 35);  // a burst of 10, then one every 150 s
  // Still spent: a new ID is refused unread, even with the right password ...
  EXPECT_EQ(f.offer(id(9999), "right"), G::Refused);
  // ... but the known controller gets in, and stays under its own limit.
  int reads = f.store.reads.load();
  EXPECT_EQ(f.offer(id(0), "right"), G::Verified);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.offer(id(0), "wrong"), G::Wrong);
  EXPECT_EQ(f.offer(id(0), "right"), G::Refused);
  EXPECT_EQ(f.store.reads.load(), reads + 6);
}

TEST(PasswordGuard, KnownControllersAreBounded) {
  Fixture f;
  for (int n = 0; n < 40; ++n) {
    f.now += 200s;
    ASSERT_EQ(f.offer(id(n), "right"), G::Verified);
  }
  EXPECT_FALSE(f.guard->is_known(id(0)));  // the oldest made room
  EXPECT_TRUE(f.guard->is_known(id(39)));
  EXPECT_TRUE(f.guard->is_known(id(8)));
}

TEST(PasswordGuard, ABurstGetsNoMoreChecksThanASequence) {
  GuardLimits all_wait;
  all_wait.max_waiting_strangers = 64;  // this test is about counting, not about the waiting line
  Fixture f(false, all_wait);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0}, refused{0};
  for (int i = 0; i < 30; ++i) {
    threads.emplace_back([&, i] {
      auto o = f.offer(id(1), "guess" + std::to_string(i));
      (o == G::Wrong ? wrong : refused)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 5);
  EXPECT_EQ(refused.load(), 25);
  EXPECT_EQ(f.store.reads.load(), 5);
  EXPECT_EQ(f.offer(id(1), "right"), G::Refused);
}

TEST(PasswordGuard, AnUnreadableStoreIsNoGuessAndIsNotAskedAgainAtOnce) {
  Fixture f;
  ASSERT_EQ(f.offer(id(0), "right"), G::Verified);  // the owner, known from now on
  f.store.unavailable = true;
  int reads = f.store.reads.load();
  // Strangers: the store is asked once, then rests; each stranger still meets its own limit,
  // and the shared budget is left whole.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.offer(id(5), "right"), G::Unavailable) << i;
  EXPECT_EQ(f.offer(id(5), "right"), G::Refused);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.offer(id(6), "right"), G::Unavailable);
  EXPECT_EQ(f.store.reads.load(), reads + 1);
  EXPECT_EQ(f.guard->unknown_budget(), 10);
  // The owner: answered the same at once, never counted.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(f.offer(id(0), "right"), G::Unavailable);
  EXPECT_EQ(f.guard->blocked_for_ms(id(0)), 0);
  EXPECT_EQ(f.store.reads.load(), reads + 1);
  // A few seconds later the store is looked at again, once.
  f.now += 3s;
  EXPECT_EQ(f.offer(id(0), "right"), G::Unavailable);
  EXPECT_EQ(f.offer(id(0), "right"), G::Unavailable);
  EXPECT_EQ(f.store.reads.load(), reads + 2);
  // Open again: the next look finds it, and from then on every check reads it.
  f.store.unavailable = false;
  f.now += 3s;
  EXPECT_EQ(f.offer(id(0), "right"), G::Verified);
  EXPECT_EQ(f.offer(id(6), "wrong"), G::Wrong);
  EXPECT_EQ(f.store.reads.load(), reads + 4);
}

// A store read that takes its time (a slow or hanging Secret Service) for the candidates that
// begin with "slow", until released.
struct SlowStore {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> inside{0};
  PasswordGuard::Checker checker() {
    return [this](std::string_view c) {
      if (c.substr(0, 4) == "slow") {
        ++inside;
        std::unique_lock l(m);
        cv.wait(l, [this] { return released; });
      }
      return c == "right" ? StoredMatch::Match : StoredMatch::NoMatch;
    };
  }
  void release() {
    {
      std::lock_guard g(m);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(PasswordGuard, TheOwnerIsNeverQueuedBehindStrangers) {
  GuardLimits limits;
  limits.unknown_burst = 100;
  Fixture f(false, limits);
  ASSERT_EQ(f.offer(id(0), "right"), G::Verified);
  SlowStore slow;
  // Strangers whose checks hang, more of them than may wait: the first few wait, the rest are
  // refused at once, unread.
  std::vector<std::thread> strangers;
  std::atomic<int> refused{0};
  for (int n = 1; n <= 10; ++n) {
    strangers.emplace_back([&, n] {
      if (f.guard->check_offer(id(n), "s", "slow-guess", slow.checker()) == G::Refused) ++refused;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((slow.inside.load() < 1 || refused.load() < 6) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(slow.inside.load(), 1) << "strangers are checked one at a time";
  EXPECT_EQ(refused.load(), 10 - static_cast<int>(limits.max_waiting_strangers));
  // Meanwhile the owner is checked at once, and so is its remote login.
  EXPECT_EQ(f.guard->check_offer(id(0), "own", "right", slow.checker()), G::Verified);
  EXPECT_EQ(f.guard->check_login(id(0), "own", "right", slow.checker()), G::Verified);
  slow.release();
  for (auto& t : strangers) t.join();
  EXPECT_EQ(slow.inside.load(), static_cast<int>(limits.max_waiting_strangers));
}

TEST(PasswordGuard, RefusalsToStrangersHaveABudgetOfTheirOwn) {
  Fixture f;
  ASSERT_EQ(f.offer(id(0), "right", "own"), G::Verified);
  int answered = 0;
  for (int n = 1; n <= 100; ++n) answered += f.guard->answer_refusal(id(n)) ? 1 : 0;
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(f.guard->take_unanswered(), 90u);
  EXPECT_EQ(f.guard->take_unanswered(), 0u);
  // The owner is always answered, and does not draw from the strangers' budget.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.guard->answer_refusal(id(0)));
  f.now += 1s;
  answered = 0;
  for (int n = 1; n <= 100; ++n) answered += f.guard->answer_refusal(id(n)) ? 1 : 0;
  EXPECT_EQ(answered, 5);
  // A clock set back neither refills nor stops the budget for good.
  f.now -= 1h;
  EXPECT_FALSE(f.guard->answer_refusal(id(1)));
  f.now += 2s;
  EXPECT_TRUE(f.guard->answer_refusal(id(1)));
}

TEST(PasswordGuard, RemoteLoginOnlyFromTheVerifiedSessionsController) {
  Fixture f;
  // No verified session yet: nobody is checked.
  EXPECT_EQ(f.login(id(1), "s1", "right"), G::Refused);
  ASSERT_EQ(f.offer(id(1), "right", "s1"), G::Verified);
  int reads = f.store.reads.load();
  struct Case {
    const char* name;
    std::string source, session, pin;
    G outcome;
    int reads_added;
  };
  const Case cases[] = {
      {"a stranger", id(7), "s1", "right", G::Refused, 0},
      {"the controller under another session", id(1), "s0", "right", G::Refused, 0},
      {"the session's controller, right password", id(1), "s1", "right", G::Verified, 1},
      {"the session's controller, wrong password", id(1), "s1", "nope", G::Wrong, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.login(c.source, c.session, c.pin), c.outcome);
    EXPECT_EQ(f.store.reads.load(), reads + c.reads_added);
    reads = f.store.reads.load();
  }
  // Its guesses count like an offer's: five wrong lock it out.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.login(id(1), "s1", "nope"), G::Wrong);
  EXPECT_EQ(f.login(id(1), "s1", "right"), G::Refused);
  EXPECT_EQ(f.offer(id(1), "right"), G::Refused);
  // A newer verified offer takes over; the end of a session forgets only its own controller.
  f.now += 1h;
  ASSERT_EQ(f.offer(id(2), "right", "s2"), G::Verified);
  EXPECT_EQ(f.login(id(1), "s1", "right"), G::Refused);
  f.guard->end_session(id(1));
  EXPECT_EQ(f.guard->verified_session()->source, id(2));
  f.guard->end_session(id(2));
  EXPECT_FALSE(f.guard->verified_session());
  EXPECT_EQ(f.login(id(2), "s2", "right"), G::Refused);
}

TEST(PasswordGuard, ARestartKeepsCountsLockOutsAndKnownControllers) {
  Fixture f(/*persisted=*/true);
  ASSERT_EQ(f.offer(id(0), "right"), G::Verified);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.offer(id(0), "wrong"), G::Wrong);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.offer(id(1), "wrong"), G::Wrong);  // locked out
  for (int n = 2; n < 7; ++n) EXPECT_EQ(f.offer(id(n), "wrong"), G::Wrong);  // the shared budget spent
  f.now += 10s;
  f.reopen();
  int reads = f.store.reads.load();
  EXPECT_EQ(f.offer(id(1), "right"), G::Refused);   // still locked out
  EXPECT_EQ(f.offer(id(99), "right"), G::Refused);  // budget still spent
  // Still known, and its two earlier wrong guesses still count: three more lock it out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.offer(id(0), "wrong"), G::Wrong);
  EXPECT_EQ(f.offer(id(0), "right"), G::Refused);
  EXPECT_EQ(f.store.reads.load(), reads + 3);
}

TEST(PasswordGuard, TheStateFileIsPrivateAndALinkAtItsNameIsReplacedNotFollowed) {
  Fixture f(/*persisted=*/true);
  std::filesystem::create_directories(f.file->parent_path());
  auto victim = f.file->parent_path() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, *f.file);
  const mode_t old_mask = ::umask(0);  // a careless umask must not widen the file
  ASSERT_EQ(f.offer(id(0), "right"), G::Verified);
  ::umask(old_mask);
  EXPECT_EQ(std::filesystem::status(*f.file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(*f.file)));
  std::ifstream in(victim);
  std::string victim_text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(victim_text, "keep");
  // Nothing but the file and the victim is left in the folder: no temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.file->parent_path()), {}), 2);
  f.reopen();
  EXPECT_TRUE(f.guard->is_known(id(0)));
  EXPECT_EQ(f.guard->unknown_budget(), 10);
}

TEST(PasswordGuard, ADamagedStateFileKeepsItsKnownControllersAndSpendsTheBudget) {
  Fixture f(/*persisted=*/true);
  ASSERT_EQ(f.offer(id(0), "right"), G::Verified);
  ASSERT_EQ(f.offer(id(1), "right"), G::Verified);
  for (int n = 2; n < 5; ++n) ASSERT_EQ(f.offer(id(n), "wrong"), G::Wrong);
  std::string whole;
  {
    std::ifstream in(*f.file);
    whole.assign((std::istreambuf_iterator<char>(in)), {});
  }
  ASSERT_NE(whole.find("\"sources\""), std::string::npos);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> known;
    int budget;
  };
  const Case cases[] = {
      {"whole", whole, {id(0), id(1)}, 7},
      {"cut inside the sources", whole.substr(0, whole.find("\"sources\"") + 20), {id(0), id(1)}, 0},
      // Most recent first: id(1), then id(0), which the cut leaves unfinished.
      {"cut inside the known list", whole.substr(0, whole.find(id(0)) + 4), {id(1)}, 0},
      {"a stray field", R"({"known":[")" + id(0) + R"(",7,"a\"b"],"sources":{"1":5},"tokens":10,"tokensAt":0})",
       {id(0)}, 0},
      {"no budget", R"({"known":[")" + id(0) + R"("],"sources":{}})", {id(0)}, 0},
      {"not an object", "[1,2]", {}, 0},
      {"empty", "", {}, 0},
      {"nested past the limit", std::string(100000, '['), {}, 0},
      {"over the size limit", R"({"known":[")" + id(0) + R"("],"pad":")" + std::string(2 << 20, 'x') + "\"}", {id(0)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(*f.file, std::ios::trunc) << c.text;
    f.reopen();
    EXPECT_EQ(f.guard->unknown_budget(), c.budget);
    for (int n = 0; n < 2; ++n) {
      bool expected = std::find(c.known.begin(), c.known.end(), id(n)) != c.known.end();
      EXPECT_EQ(f.guard->is_known(id(n)), expected) << id(n);
    }
  }
  // A known controller still gets in with the budget spent; a stranger waits.
  EXPECT_EQ(f.offer(id(0), "right"), G::Verified);
  EXPECT_EQ(f.offer(id(9), "right"), G::Refused);
}

}  // namespace
}  // namespace zvr::security
