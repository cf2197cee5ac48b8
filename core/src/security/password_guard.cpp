#include "security/password_guard.h"

#include <algorithm>
#include <iostream>
#include <variant>

#include "util/durable_file.h"
#include "util/json.h"

namespace zvr::security {

namespace {

// The state file is ours, but it is still read with bounds: a few thousand records at most.
constexpr size_t kMaxStateFileBytes = 1 << 20;
constexpr size_t kMaxStateValues = 65536;
constexpr size_t kMaxIdLength = 64;

int64_t ms(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()); }

}  // namespace

std::string_view outcome_name(GuardOutcome o) {
  switch (o) {
    case GuardOutcome::Verified: return "verified";
    case GuardOutcome::Wrong: return "wrong";
    case GuardOutcome::Refused: return "refused";
    case GuardOutcome::Unavailable: return "unavailable";
  }
  return "wrong";
}

PasswordGuard::PasswordGuard(std::optional<std::filesystem::path> state_file, GuardLimits limits, Clock clock)
    : file_(std::move(state_file)), limits_(limits), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  tokens_ = limits_.unknown_burst;
  tokens_at_ = now_ms();
  answers_ = limits_.stranger_answers_burst;
  answers_at_ = tokens_at_;
  load();
}

int64_t PasswordGuard::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

void PasswordGuard::refill(int64_t now) {
  if (now <= tokens_at_) {
    tokens_at_ = std::min(tokens_at_, now);  // a clock set back does not freeze the budget
    return;
  }
  double gained = static_cast<double>(now - tokens_at_) / static_cast<double>(ms(limits_.unknown_refill));
  tokens_ = std::min(limits_.unknown_burst, tokens_ + gained);
  tokens_at_ = now;
}

void PasswordGuard::prune(SourceRecord& r, int64_t now) const {
  std::erase_if(r.fails, [&](int64_t t) { return t > now || now - t >= ms(limits_.window); });
}

void PasswordGuard::forget_idle(int64_t now) {
  const int64_t idle = std::max(ms(limits_.window), ms(limits_.max_lockout));
  std::erase_if(sources_, [&](const auto& kv) {
    return now >= kv.second.blocked_until && now - kv.second.last >= idle;
  });
  while (sources_.size() > limits_.max_tracked) {
    auto oldest = std::min_element(sources_.begin(), sources_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    sources_.erase(oldest);
  }
}

void PasswordGuard::remember_known(std::string_view source) {
  std::erase(known_, std::string(source));
  known_.emplace_front(source);
  while (known_.size() > limits_.max_known) known_.pop_back();
}

bool PasswordGuard::is_known(std::string_view source) const {
  std::lock_guard g(mutex_);
  return std::find(known_.begin(), known_.end(), source) != known_.end();
}

GuardOutcome PasswordGuard::check_locked(std::string_view source, std::string_view candidate,
                                         const Checker& checker) {
  SourceRecord before;
  bool had_record = false;
  bool known = false;
  bool store_resting = false;
  std::optional<std::string> counted;
  {
    std::lock_guard g(mutex_);
    const int64_t now = now_ms();
    refill(now);
    auto it = sources_.find(source);
    had_record = it != sources_.end();
    if (had_record) {
      prune(it->second, now);
      if (it->second.blocked_until > now) return GuardOutcome::Refused;
    }
    known = std::find(known_.begin(), known_.end(), source) != known_.end();
    if (!known && tokens_ < 1) return GuardOutcome::Refused;
    // A clock set back does not hold the store's rest longer than its length.
    store_resting = now < store_retry_at_ && now >= store_failed_at_;

    // Counted (and written down) before the store is asked.
    if (!had_record) {
      forget_idle(now);
      it = sources_.emplace(std::string(source), SourceRecord{}).first;
    } else {
      before = it->second;
    }
    if (!known) tokens_ -= 1;
    SourceRecord& r = it->second;
    r.fails.push_back(now);
    r.last = now;
    if (static_cast<int>(r.fails.size()) >= limits_.per_source) {
      r.strikes += 1;
      int64_t lockout = ms(limits_.base_lockout);
      for (int i = 1; i < r.strikes && lockout < ms(limits_.max_lockout); ++i) lockout *= 2;
      r.blocked_until = now + std::min(lockout, ms(limits_.max_lockout));
      r.fails.clear();
    }
    counted = snapshot();
  }
  // Written outside the state's lock (a slow disk must not hold up status reads on the runtime);
  // writes of one lane stay in order because its checks run one at a time.
  persist(counted);

  // A store found unreadable a moment ago is not asked again yet: a locked keyring is not probed
  // once per attempt, and nobody waits on one that does not answer.
  const StoredMatch match = store_resting ? StoredMatch::Unavailable : checker(candidate);

  std::unique_lock g(mutex_);
  auto settle = [&](GuardOutcome o) {
    auto text = snapshot();
    g.unlock();
    persist(text);
    return o;
  };
  switch (match) {
    case StoredMatch::Match:
      store_unavailable_ = false;
      store_retry_at_ = 0;
      sources_.erase(std::string(source));
      remember_known(source);
      if (!known) tokens_ = std::min(limits_.unknown_burst, tokens_ + 1);
      return settle(GuardOutcome::Verified);
    case StoredMatch::Unavailable:
      if (!store_resting) {
        store_failed_at_ = now_ms();
        store_retry_at_ = store_failed_at_ + ms(limits_.store_retry);
      }
      if (!store_unavailable_) {
        std::cerr << "[Guard] The secure storage is locked or unreachable: passwords are not checked until it can be"
                     " read again (looked at again every "
                  << ms(limits_.store_retry) / 1000 << " s, never unlocked from here)\n";
        store_unavailable_ = true;
      }
      // Not a guess. A known controller's attempt is taken back whole; a stranger's still counts
      // against its own limit, so strangers cannot hammer the host while its store is locked,
      // but gives the shared budget its share back, which is left to newcomers.
      if (known) {
        if (had_record) sources_[std::string(source)] = before;
        else sources_.erase(std::string(source));
      } else {
        tokens_ = std::min(limits_.unknown_burst, tokens_ + 1);
      }
      return settle(GuardOutcome::Unavailable);
    case StoredMatch::NoMatch:
      store_unavailable_ = false;
      store_retry_at_ = 0;
      break;
  }
  return GuardOutcome::Wrong;
}

GuardOutcome PasswordGuard::check_in_lane(std::string_view source, std::string_view candidate,
                                          const Checker& checker) {
  if (is_known(source)) {
    std::lock_guard lane(known_lane_);
    return check_locked(source, candidate, checker);
  }
  {
    std::lock_guard g(mutex_);
    if (strangers_waiting_ >= limits_.max_waiting_strangers) return GuardOutcome::Refused;
    ++strangers_waiting_;
  }
  struct Leave {
    PasswordGuard* guard;
    ~Leave() {
      std::lock_guard g(guard->mutex_);
      --guard->strangers_waiting_;
    }
  } leave{this};
  std::lock_guard lane(stranger_lane_);
  return check_locked(source, candidate, checker);
}

bool PasswordGuard::refused_now(std::string_view source) const {
  std::lock_guard g(mutex_);
  const int64_t now = now_ms();
  auto it = sources_.find(source);
  if (it != sources_.end() && it->second.blocked_until > now) return true;
  if (std::find(known_.begin(), known_.end(), source) != known_.end()) return false;
  double tokens = tokens_;
  if (now > tokens_at_) tokens += static_cast<double>(now - tokens_at_) / static_cast<double>(ms(limits_.unknown_refill));
  return tokens < 1;
}

GuardOutcome PasswordGuard::check_offer(std::string_view source, std::string_view session_id,
                                        std::string_view candidate, const Checker& checker) {
  // A flood of refused attempts does not queue behind a slow store read. (Only a check in progress
  // that succeeds or finds the store unreadable can lift a refusal; the refused sender may retry.)
  if (refused_now(source)) return GuardOutcome::Refused;
  GuardOutcome o = check_in_lane(source, candidate, checker);
  if (o == GuardOutcome::Verified) {
    std::lock_guard g(mutex_);
    verified_ = VerifiedSession{std::string(source), std::string(session_id)};
  }
  return o;
}

GuardOutcome PasswordGuard::check_login(std::string_view source, std::string_view session_id,
                                        std::string_view candidate, const Checker& checker) {
  auto is_verified = [&] {
    std::lock_guard g(mutex_);
    return verified_ && verified_->source == source && verified_->session_id == session_id;
  };
  if (!is_verified() || refused_now(source)) return GuardOutcome::Refused;
  // The verified session's controller is known: its lane never waits on strangers.
  std::lock_guard lane(known_lane_);
  if (!is_verified()) return GuardOutcome::Refused;
  return check_locked(source, candidate, checker);
}

void PasswordGuard::end_session(std::string_view source) {
  std::lock_guard g(mutex_);
  if (verified_ && verified_->source == source) verified_.reset();
}

std::optional<VerifiedSession> PasswordGuard::verified_session() const {
  std::lock_guard g(mutex_);
  return verified_;
}

int64_t PasswordGuard::blocked_for_ms(std::string_view source) const {
  std::lock_guard g(mutex_);
  const int64_t now = now_ms();
  auto it = sources_.find(source);
  int64_t own = it == sources_.end() ? 0 : std::max<int64_t>(0, it->second.blocked_until - now);
  if (own > 0 || std::find(known_.begin(), known_.end(), source) != known_.end()) return own;
  // Unknown source: until the shared budget holds one whole guess again.
  double tokens = tokens_;
  if (now > tokens_at_) {
    tokens = std::min(limits_.unknown_burst,
                      tokens + static_cast<double>(now - tokens_at_) / static_cast<double>(ms(limits_.unknown_refill)));
  }
  if (tokens >= 1) return 0;
  return static_cast<int64_t>((1 - tokens) * static_cast<double>(ms(limits_.unknown_refill))) + 1;
}

int PasswordGuard::unknown_budget() const {
  std::lock_guard g(mutex_);
  const int64_t now = now_ms();
  double tokens = tokens_;
  if (now > tokens_at_) {
    tokens = std::min(limits_.unknown_burst,
                      tokens + static_cast<double>(now - tokens_at_) / static_cast<double>(ms(limits_.unknown_refill)));
  }
  return static_cast<int>(tokens);
}

bool PasswordGuard::answer_refusal(std::string_view source) {
  std::lock_guard g(mutex_);
  if (std::find(known_.begin(), known_.end(), source) != known_.end()) return true;
  if (verified_ && verified_->source == source) return true;
  const int64_t now = now_ms();
  if (now > answers_at_) {
    answers_ = std::min(limits_.stranger_answers_burst,
                        answers_ + static_cast<double>(now - answers_at_) / 1000.0 * limits_.stranger_answers_per_second);
  }
  answers_at_ = now;  // a clock set back only delays the refill
  if (answers_ < 1) {
    ++unanswered_;
    return false;
  }
  answers_ -= 1;
  return true;
}

uint64_t PasswordGuard::take_unanswered() {
  std::lock_guard g(mutex_);
  return std::exchange(unanswered_, 0);
}

// ---- State file ----
// {"known":[id...],"sources":{id:{"fails":[t...],"last":t,"strikes":n,"until":t}},"tokens":x,"tokensAt":t}
// Written whole to a fresh temporary, synced, then renamed over the old one. Read back whole or
// not at all: a damaged file keeps the known controllers still legible and starts with the shared
// budget spent, so that damage never hands strangers fresh guesses.

GuardState read_guard_state(std::string_view text, const GuardLimits& limits, int64_t now) {
  GuardState st;
  auto damage = [&](std::string what) {
    st.damaged = true;
    if (st.skipped.size() < 8) st.skipped.push_back(std::move(what));
  };
  auto sane_id = [](std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdLength &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  };
  if (text.size() > kMaxStateFileBytes) damage("more than " + std::to_string(kMaxStateFileBytes) + " bytes");

  std::string error;
  auto doc = text.size() > kMaxStateFileBytes ? std::nullopt : json::parse(text, &error, kMaxStateValues);
  if (!doc || !doc->value.is_object()) {
    if (doc) damage("not an object");
    else if (!error.empty()) damage(error);
    // Salvage the known controllers: the list is written first, so a cut file usually holds it
    // whole. Only complete, plain strings between its bracket and the first ']' count.
    constexpr std::string_view kKnown = "\"known\":[";
    std::string_view rest = text.substr(0, kMaxStateFileBytes);
    if (auto at = rest.find(kKnown); at != std::string_view::npos) {
      rest.remove_prefix(at + kKnown.size());
      rest = rest.substr(0, rest.find(']'));
      while (st.known.size() < limits.max_known) {
        auto open = rest.find('"');
        if (open == std::string_view::npos) break;
        auto close = rest.find('"', open + 1);
        if (close == std::string_view::npos) break;
        std::string_view id = rest.substr(open + 1, close - open - 1);
        if (sane_id(id) && std::find(st.known.begin(), st.known.end(), id) == st.known.end()) st.known.emplace_back(id);
        rest.remove_prefix(close + 1);
      }
    }
    return st;
  }

  const json::Json& v = doc->value;
  auto int_of = [](const json::Json* j) -> std::optional<int64_t> {
    if (!j || !j->is_number_integer()) return std::nullopt;
    return j->get<int64_t>();
  };
  auto field = [](const json::Json& obj, const char* key) -> const json::Json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };

  if (const json::Json* k = field(v, "known"); k && k->is_array()) {
    for (const json::Json& id : *k) {
      if (!id.is_string() || !sane_id(id.get_ref<const std::string&>())) {
        damage("a known controller that is not an ID");
      } else if (st.known.size() < limits.max_known) {
        st.known.push_back(id.get<std::string>());
      }
    }
  } else if (k) {
    damage("the known controllers (not a list)");
  }

  if (const json::Json* s = field(v, "sources"); s && s->is_object()) {
    for (const auto& [id, r] : s->items()) {
      if (st.sources.size() >= limits.max_tracked) {
        damage("sources beyond " + std::to_string(limits.max_tracked));
        break;
      }
      auto last = r.is_object() ? int_of(field(r, "last")) : std::nullopt;
      auto strikes = r.is_object() ? int_of(field(r, "strikes")) : std::nullopt;
      auto until = r.is_object() ? int_of(field(r, "until")) : std::nullopt;
      const json::Json* fails = r.is_object() ? field(r, "fails") : nullptr;
      bool ok = sane_id(id) && last && strikes && until && fails && fails->is_array() &&
                fails->size() <= static_cast<size_t>(std::max(limits.per_source, 0)) &&
                std::all_of(fails->begin(), fails->end(), [](const json::Json& t) { return t.is_number_integer(); });
      if (!ok) {
        damage("the record of a source");
        continue;
      }
      GuardState::Source rec;
      for (const json::Json& t : *fails) rec.fails.push_back(t.get<int64_t>());
      rec.last = std::min(*last, now);
      rec.strikes = static_cast<int>(std::clamp<int64_t>(*strikes, 0, 64));
      // A clock set back does not stretch a lock-out beyond its longest length.
      rec.blocked_until = std::min(*until, now + ms(limits.max_lockout));
      st.sources.emplace_back(id, std::move(rec));
    }
  } else if (field(v, "sources")) {
    damage("the sources (not an object)");
  }

  const json::Json* t = field(v, "tokens");
  auto at = int_of(field(v, "tokensAt"));
  if (t && t->is_number() && at) {
    st.tokens = std::clamp(t->get<double>(), 0.0, limits.unknown_burst);
    st.tokens_at = std::min(*at, now);
  } else {
    damage("the shared budget");
  }
  return st;
}

void PasswordGuard::load() {
  if (!file_) return;
  const int64_t now = now_ms();
  auto read = util::read_bounded_file(*file_, kMaxStateFileBytes);
  if (auto* text = std::get_if<std::optional<util::BoundedText>>(&read); text && !*text) return;  // a fresh start

  GuardState st;
  if (auto* f = std::get_if<util::FileFailure>(&read)) {
    st.damaged = true;
    st.skipped.push_back("the file: " + f->message());
  } else {
    const util::BoundedText& text = **std::get_if<std::optional<util::BoundedText>>(&read);
    st = read_guard_state(text.bytes, limits_, now);
    if (!text.whole) {
      // The first bytes still give up the known controllers; the rest is lost.
      st.damaged = true;
      st.skipped.insert(st.skipped.begin(), "more than " + std::to_string(kMaxStateFileBytes) + " bytes");
    }
  }
  known_.assign(st.known.begin(), st.known.end());
  for (auto& [id, rec] : st.sources) {
    SourceRecord r;
    r.fails = std::move(rec.fails);
    r.last = rec.last;
    r.strikes = rec.strikes;
    r.blocked_until = rec.blocked_until;
    sources_.emplace(id, std::move(r));
  }
  if (st.damaged) {
    tokens_ = 0;
    tokens_at_ = now;
    std::string what;
    for (const auto& s : st.skipped) what += (what.empty() ? "" : "; ") + s;
    std::cerr << "[Guard] " << file_->string() << " is damaged (" << what << "); kept " << known_.size()
              << " known controller(s) and " << sources_.size()
              << " source record(s); the shared budget of unknown sources starts spent\n";
  } else {
    tokens_ = st.tokens;
    tokens_at_ = st.tokens_at;
  }
}

std::optional<std::string> PasswordGuard::snapshot() const {
  if (!file_) return std::nullopt;
  json::Json doc = json::Json::object();
  doc["known"] = json::Json::array();
  for (const auto& id : known_) doc["known"].push_back(id);
  doc["sources"] = json::Json::object();
  for (const auto& [id, r] : sources_) {
    doc["sources"][id] = {{"fails", r.fails}, {"last", r.last}, {"strikes", r.strikes}, {"until", r.blocked_until}};
  }
  doc["tokens"] = tokens_;
  doc["tokensAt"] = tokens_at_;
  return json::write_sorted(doc);
}

void PasswordGuard::persist(const std::optional<std::string>& text) const {
  if (!file_ || !text) return;
  auto written = util::write_durable_file(*file_, *text, util::Existing::Replace);
  if (auto* f = std::get_if<util::FileFailure>(&written)) {
    std::cerr << "[Guard] could not save " << file_->string() << " (" << f->message() << ")\n";
  }
}

}  // namespace zvr::security
