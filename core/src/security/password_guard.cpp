#include "security/password_guard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

namespace zvr::security {

namespace {

using nlohmann::json;

// The state file is ours, but it is still read with a bound: a few thousand records at most.
constexpr std::uintmax_t kMaxStateFileBytes = 1 << 20;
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
    save();
  }

  const StoredMatch match = checker(candidate);

  std::lock_guard g(mutex_);
  switch (match) {
    case StoredMatch::Match:
      sources_.erase(std::string(source));
      remember_known(source);
      if (!known) tokens_ = std::min(limits_.unknown_burst, tokens_ + 1);
      save();
      return GuardOutcome::Verified;
    case StoredMatch::Unavailable:
      // Not a guess: the attempt is taken back whole.
      if (had_record) sources_[std::string(source)] = before;
      else sources_.erase(std::string(source));
      if (!known) tokens_ = std::min(limits_.unknown_burst, tokens_ + 1);
      save();
      return GuardOutcome::Unavailable;
    case StoredMatch::NoMatch:
      break;
  }
  return GuardOutcome::Wrong;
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
  std::lock_guard one(check_mutex_);
  GuardOutcome o = check_locked(source, candidate, checker);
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
  std::lock_guard one(check_mutex_);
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

// ---- State file ----
// {"known":[id...],"sources":{id:{"fails":[t...],"last":t,"strikes":n,"until":t}},"tokens":x,"tokensAt":t}

void PasswordGuard::load() {
  if (!file_) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(*file_, ec);
  if (ec) return;  // no file yet
  if (size > kMaxStateFileBytes) {
    std::cerr << "[Guard] state file too large; starting with an empty budget\n";
    tokens_ = 0;
    return;
  }
  std::ifstream in(*file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  json doc = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    // Unreadable counts: start as if the shared budget had just been spent.
    std::cerr << "[Guard] state file unreadable; starting with an empty budget\n";
    tokens_ = 0;
    return;
  }
  const int64_t now = now_ms();
  auto num = [](const json& v, int64_t fallback) { return v.is_number_integer() ? v.get<int64_t>() : fallback; };
  if (auto k = doc.find("known"); k != doc.end() && k->is_array()) {
    for (const json& id : *k) {
      if (id.is_string() && id.get_ref<const std::string&>().size() <= kMaxIdLength && known_.size() < limits_.max_known) {
        known_.push_back(id.get<std::string>());
      }
    }
  }
  if (auto s = doc.find("sources"); s != doc.end() && s->is_object()) {
    for (auto& [id, v] : s->items()) {
      if (!v.is_object() || id.size() > kMaxIdLength || sources_.size() >= limits_.max_tracked) continue;
      SourceRecord r;
      if (auto f = v.find("fails"); f != v.end() && f->is_array()) {
        for (const json& t : *f) {
          if (t.is_number_integer() && r.fails.size() < static_cast<size_t>(limits_.per_source)) r.fails.push_back(t.get<int64_t>());
        }
      }
      r.last = num(v.value("last", json()), now);
      r.strikes = static_cast<int>(std::clamp<int64_t>(num(v.value("strikes", json()), 0), 0, 64));
      // A clock set back does not stretch a lock-out beyond its longest length.
      r.blocked_until = std::min(num(v.value("until", json()), 0), now + ms(limits_.max_lockout));
      sources_.emplace(id, std::move(r));
    }
  }
  if (auto t = doc.find("tokens"); t != doc.end() && t->is_number()) {
    tokens_ = std::clamp(t->get<double>(), 0.0, limits_.unknown_burst);
    tokens_at_ = std::min(num(doc.value("tokensAt", json()), now), now);
  }
}

void PasswordGuard::save() const {
  if (!file_) return;
  json doc = json::object();
  doc["known"] = json::array();
  for (const auto& id : known_) doc["known"].push_back(id);
  doc["sources"] = json::object();
  for (const auto& [id, r] : sources_) {
    doc["sources"][id] = {{"fails", r.fails}, {"last", r.last}, {"strikes", r.strikes}, {"until", r.blocked_until}};
  }
  doc["tokens"] = tokens_;
  doc["tokensAt"] = tokens_at_;
  std::error_code ec;
  std::filesystem::create_directories(file_->parent_path(), ec);
  auto tmp = *file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump();
    if (!out) {
      std::cerr << "[Guard] could not write " << tmp.string() << "\n";
      return;
    }
  }
  std::filesystem::rename(tmp, *file_, ec);
  if (ec) std::cerr << "[Guard] could not replace " << file_->string() << ": " << ec.message() << "\n";
}

}  // namespace zvr::security
