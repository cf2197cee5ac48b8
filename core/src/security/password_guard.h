// The one gate in front of every check of the unattended password (offers and remote login alike).
//
// Per source: `per_source` wrong passwords within `window` lock that source out for
// `base_lockout`, doubling with each further lock-out up to `max_lockout`.
// All sources that never logged in here share a token bucket: `unknown_burst` guesses at once, one
// more every `unknown_refill`. A source that has logged in before (the bounded, persisted list of
// known controllers) never draws from it, so a stranger rotating IDs cannot lock the owner out.
//
// An attempt is counted and written down before its password is read from the store, so a burst
// gets no more guesses than a sequence and a crash loses no count. Checks run one at a time in two
// lanes: known controllers in one, everybody else in the other, so the owner is never queued
// behind strangers; at most `max_waiting_strangers` strangers wait for theirs, any more are
// refused unchecked. A refused attempt never reaches the store.
//
// A store that cannot be read (locked, unreachable) is its own outcome, and is not asked again for
// `store_retry`: attempts meanwhile are answered the same without a read. Such an attempt is no
// guess: a known controller's is taken back whole, and a stranger's gives its share of the shared
// budget back but still counts against its own limit.
//
// Refusals to sources that are neither known nor the verified session's have a budget of their
// own (`stranger_answers_burst`, `stranger_answers_per_second`), well under what the relay lets
// one connection send: past it the host says nothing to strangers, so a flood of them never gets
// the host's own messages to its owner dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvr::security {

struct GuardLimits {
  int per_source = 5;
  std::chrono::milliseconds window = std::chrono::seconds(60);
  std::chrono::milliseconds base_lockout = std::chrono::seconds(60);
  std::chrono::milliseconds max_lockout = std::chrono::hours(1);
  double unknown_burst = 10;
  std::chrono::milliseconds unknown_refill = std::chrono::seconds(150);  // 24 an hour
  size_t max_known = 32;
  size_t max_tracked = 4096;
  size_t max_waiting_strangers = 4;
  std::chrono::milliseconds store_retry = std::chrono::seconds(3);
  double stranger_answers_burst = 10;
  double stranger_answers_per_second = 5;
};

// What the store said about one candidate.
enum class StoredMatch { Match, NoMatch, Unavailable };

enum class GuardOutcome {
  Verified,     // right password
  Wrong,        // checked and wrong
  Refused,      // not checked: locked out, over the shared budget, or too many strangers waiting
  Unavailable,  // the store could not be read: not a guess
};
std::string_view outcome_name(GuardOutcome o);

// What a state file holds, read without trusting it (size, depth and value bounds; IDs checked).
// `damaged`: something could not be read whole; `skipped` says what, in a few words each.
struct GuardState {
  struct Source {
    std::vector<int64_t> fails;
    int64_t blocked_until = 0;
    int strikes = 0;
    int64_t last = 0;
  };
  std::vector<std::string> known;
  std::vector<std::pair<std::string, Source>> sources;
  double tokens = 0;
  int64_t tokens_at = 0;
  bool damaged = false;
  std::vector<std::string> skipped;
};
GuardState read_guard_state(std::string_view text, const GuardLimits& limits, int64_t now_ms);

struct VerifiedSession {
  std::string source;
  std::string session_id;
};

class PasswordGuard {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Blocking: reads the stored password and compares it with the candidate.
  using Checker = std::function<StoredMatch(std::string_view candidate)>;

  // With a state file, the counts and known controllers are read from it now and written to it
  // after every change (from the thread that checks: the blocking pool). A missing file starts
  // empty; a damaged one keeps the known controllers still legible and starts with the shared
  // budget spent, and says so on stderr.
  explicit PasswordGuard(std::optional<std::filesystem::path> state_file = std::nullopt, GuardLimits limits = {},
                         Clock clock = nullptr);

  // The password of an offer. Verified makes (source, session_id) the verified session.
  // Blocking; checks run one at a time.
  GuardOutcome check_offer(std::string_view source, std::string_view session_id, std::string_view candidate,
                           const Checker& checker);
  // The access password of a remote-login request: only the verified session's controller gets a
  // check (counted like any other); anyone else is refused without one.
  GuardOutcome check_login(std::string_view source, std::string_view session_id, std::string_view candidate,
                           const Checker& checker);

  // The session of `source` ended: it is no longer the verified one.
  void end_session(std::string_view source);
  std::optional<VerifiedSession> verified_session() const;

  // Milliseconds until an offer from `source` would be checked again (0: it would be now).
  int64_t blocked_for_ms(std::string_view source) const;
  bool is_known(std::string_view source) const;
  // Whole guesses the shared budget of unknown sources allows now.
  int unknown_budget() const;

  // Whether the host answers a refusal to `source`: always to a known controller or the verified
  // session's; to anyone else while their shared answer budget lasts. Takes one answer from it.
  bool answer_refusal(std::string_view source);
  // Refusals left unanswered since the last call.
  uint64_t take_unanswered();
  const GuardLimits& limits() const { return limits_; }

 private:
  struct SourceRecord {
    std::vector<int64_t> fails;  // times of wrong attempts inside the window (ms since epoch)
    int64_t blocked_until = 0;
    int strikes = 0;
    int64_t last = 0;
  };

  GuardOutcome check_in_lane(std::string_view source, std::string_view candidate, const Checker& checker);
  GuardOutcome check_locked(std::string_view source, std::string_view candidate, const Checker& checker);
  bool refused_now(std::string_view source) const;
  int64_t now_ms() const;
  void refill(int64_t now);
  void prune(SourceRecord& r, int64_t now) const;
  void forget_idle(int64_t now);
  void remember_known(std::string_view source);
  void load();
  // The state as the file holds it (under `mutex_`), and its writing (without it).
  std::optional<std::string> snapshot() const;
  void persist(const std::optional<std::string>& text) const;

  std::optional<std::filesystem::path> file_;
  GuardLimits limits_;
  Clock clock_;

  std::mutex known_lane_;       // one check of a known controller at a time, held across the read
  std::mutex stranger_lane_;    // the same for everybody else
  mutable std::mutex mutex_;    // the state below
  size_t strangers_waiting_ = 0;  // in the strangers' lane or waiting for it
  std::map<std::string, SourceRecord, std::less<>> sources_;
  std::deque<std::string> known_;  // most recent first
  double tokens_ = 0;
  int64_t tokens_at_ = 0;
  std::optional<VerifiedSession> verified_;
  bool store_unavailable_ = false;  // logged once until the store answers again
  int64_t store_retry_at_ = 0;      // the store is not asked before this (ms since epoch)
  int64_t store_failed_at_ = 0;
  double answers_ = 0;              // the strangers' answer budget
  int64_t answers_at_ = 0;
  uint64_t unanswered_ = 0;
};

}  // namespace zvr::security
