// The relay's state file: one record a line (see StateRecord). New entries are appended as they are
// made; a compaction writes the whole table to an exclusively created temporary file, syncs it and
// renames it over the old one, so a reader never sees half of it. A later line for an ID replaces
// an earlier one. All writing happens on a thread of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "relay.h"

namespace zvr::relay {

namespace {

// Entries formatted at once on the relay's thread during a compaction: well under a millisecond.
constexpr size_t kCompactionSlice = 2048;
// Lines of skipped records named on stderr at start.
constexpr size_t kSkippedNamed = 5;

long long to_seconds(Bindings::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool is_hex(std::string_view h) {
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool valid_stored_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string checksum(std::string_view body) {
  uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  char out[9];
  std::snprintf(out, sizeof out, "%08x", h);
  return out;
}

std::array<unsigned char, 32> hash_bytes(std::string_view hex) {
  std::array<unsigned char, 32> out{};
  auto nibble = [](char c) { return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string hash_hex(const std::array<unsigned char, 32>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Writes all of `text` to `fd`; false on an error (errno set).
bool write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int open_append(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool sync_folder(const std::filesystem::path& file) {
  auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

// Appends one record's line to `out` without building strings of its own: compactions format a
// million of these on the relay's thread.
void append_line(std::string& out, std::string_view id, std::string_view hash, long long seconds) {
  const size_t start = out.size();
  out.append(id);
  out += ' ';
  if (hash.empty()) out += '-';
  else out.append(hash);
  char number[24];
  int n = std::snprintf(number, sizeof number, " %lld", seconds);
  out.append(number, static_cast<size_t>(n));
  const std::string sum = checksum(std::string_view(out).substr(start));
  out += ' ';
  out.append(sum);
  out += '\n';
}

struct Fields {
  std::string_view id, hash;  // hash empty: used without a key
  long long seconds = 0;
};

std::optional<Fields> split_line(std::string_view line) {
  if (line.size() > kMaxStateLine) return std::nullopt;
  std::string_view fields[5];
  size_t count = 0, start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != ' ') continue;
    if (count == 5) return std::nullopt;
    fields[count++] = line.substr(start, i - start);
    start = i + 1;
  }
  const bool legacy = count == 3;
  if (count != 4 && !legacy) return std::nullopt;
  Fields f;
  if (!valid_stored_id(fields[0])) return std::nullopt;
  f.id = fields[0];
  if (fields[1] != "-" || legacy) {
    if (fields[1].size() != 64 || !is_hex(fields[1])) return std::nullopt;
    f.hash = fields[1];
  }
  if (fields[2].empty() || fields[2].size() > 18) return std::nullopt;
  for (char c : fields[2]) {
    if (c < '0' || c > '9') return std::nullopt;
    f.seconds = f.seconds * 10 + (c - '0');
  }
  if (!legacy) {
    if (fields[3].size() != 8 || !is_hex(fields[3])) return std::nullopt;
    if (checksum(line.substr(0, static_cast<size_t>(fields[3].data() - line.data()) - 1)) != fields[3])
      return std::nullopt;
  }
  return f;
}

}  // namespace

std::string format_state_line(const StateRecord& r) {
  std::string out;
  append_line(out, r.id, r.hash, r.seconds);
  return out;
}

std::optional<StateRecord> parse_state_line(std::string_view line) {
  auto f = split_line(line);
  if (!f) return std::nullopt;
  return StateRecord{std::string(f->id), std::string(f->hash), f->seconds};
}

// How often appends that could not be written are tried again.
constexpr auto kRetryPeriod = std::chrono::seconds(1);

size_t count_lines(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The thread that writes the state file: appends (synced in batches) and compactions, in the order
// the relay's thread hands them over. Appends that cannot be written (a full disk) stay pending and
// are tried again every kRetryPeriod, and once more at the stop, until a write or a compaction
// takes them: nothing the relay served is dropped because a write failed.
class StateWriter {
 public:
  StateWriter(std::filesystem::path file, int append_fd, bool cut_tail)
      : file_(std::move(file)), temp_(file_.string() + ".new"), fd_(append_fd), newline_first_(cut_tail) {
    thread_ = std::thread([this] { run(); });
  }
  ~StateWriter() {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (!pending_.empty() && !write_appends())
      std::fprintf(stderr, "zvr_relay: stopping with %zu new binding%s not written to %s: %s lost\n",
                   count_lines(pending_), count_lines(pending_) == 1 ? "" : "s", file_.c_str(),
                   count_lines(pending_) == 1 ? "it is" : "they are");
    if (fd_ >= 0) ::close(fd_);
  }

  void append(std::string text) { push({Op::Append, std::move(text)}); }
  void begin() {
    rewrite_wanted_ = false;
    push({Op::Begin, {}});
  }
  void chunk(std::string text) {
    ++chunks_;
    push({Op::Chunk, std::move(text)});
  }
  void end() { push({Op::End, {}}); }
  size_t backlog() const { return chunks_; }
  // Whether writing has failed since the last write that went through.
  bool failing() const { return failing_; }
  // Whether the file wants rewriting whole: writing works again after a failure (which may have
  // cut a line, and a compaction that failed meanwhile is still owed). Cleared by begin().
  bool rewrite_wanted() const { return rewrite_wanted_; }

  bool flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return ops_.empty() && !busy_; });
    return ok_;
  }

 private:
  struct Op {
    enum Kind { Append, Begin, Chunk, End } kind;
    std::string text;
  };

  void push(Op op) {
    {
      std::lock_guard g(mutex_);
      ops_.push_back(std::move(op));
    }
    wake_.notify_one();
  }

  void run() {
    for (;;) {
      std::deque<Op> ops;
      {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return stop_ || !ops_.empty(); };
        if (pending_.empty()) wake_.wait(lock, ready);
        else wake_.wait_for(lock, kRetryPeriod, ready);
        if (ops_.empty() && (stop_ || pending_.empty())) break;
        ops.swap(ops_);
        busy_ = true;
      }
      bool ok = process(ops);
      {
        std::lock_guard g(mutex_);
        busy_ = false;
        ok_ = ok;
      }
      idle_.notify_all();
    }
    abandon_temp();
  }

  // With nothing new handed over, a call retries the pending appends.
  bool process(std::deque<Op>& ops) {
    bool ok = true;
    for (auto& op : ops) {
      if (op.kind == Op::Append) {
        if (temp_fd_ >= 0) side_ += op.text;  // written again after the snapshot it may postdate
        pending_ += op.text;
        continue;
      }
      if (!pending_.empty()) ok = write_appends() && ok;
      if (op.kind == Op::Begin) begin_temp();
      else if (op.kind == Op::Chunk) {
        --chunks_;
        if (temp_fd_ >= 0 && !write_all(temp_fd_, op.text)) fail_temp("cannot write");
      } else {
        ok = finish_temp() && ok;
      }
    }
    if (!pending_.empty()) ok = write_appends() && ok;
    return ok;
  }

  // Writes the pending appends; they stay pending when that fails.
  bool write_appends() {
    if (fd_ < 0) fd_ = open_append(file_);
    bool ok = fd_ >= 0;
    // A line cut by a crash or a full disk ends here, so the first appended line stays whole.
    if (ok && newline_first_) ok = write_all(fd_, "\n");
    if (ok) newline_first_ = false;
    ok = ok && write_all(fd_, pending_) && ::fdatasync(fd_) == 0;
    if (!ok) {
      report(std::string("cannot write ") + file_.string() + ": " + std::strerror(errno));
      newline_first_ = true;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    } else {
      const size_t written = count_lines(pending_);
      pending_.clear();
      pending_.shrink_to_fit();
      recovered(written);
    }
    return ok;
  }

  void begin_temp() {
    abandon_temp();
    side_.clear();
    // Whatever is at the temporary name (a crash's leftover, or a link someone put there) is
    // removed, never followed; a name that reappears meanwhile fails the exclusive create.
    ::unlink(temp_.c_str());
    temp_fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (temp_fd_ < 0) fail_temp("cannot create");
  }

  void fail_temp(const char* what) {
    if (!temp_failed_) report(std::string(what) + " " + temp_ + ": " + std::strerror(errno));
    temp_failed_ = true;
    abandon_temp();
  }

  void abandon_temp() {
    if (temp_fd_ < 0) return;
    ::close(temp_fd_);
    temp_fd_ = -1;
    ::unlink(temp_.c_str());
  }

  bool finish_temp() {
    if (temp_fd_ < 0) {
      temp_failed_ = false;
      return false;
    }
    bool ok = write_all(temp_fd_, side_) && ::fsync(temp_fd_) == 0;
    side_.clear();
    if (!ok) {
      fail_temp("cannot write");
      temp_failed_ = false;
      return false;
    }
    ::close(temp_fd_);
    temp_fd_ = -1;
    if (std::rename(temp_.c_str(), file_.c_str()) != 0) {
      report("cannot replace " + file_.string() + ": " + std::strerror(errno));
      ::unlink(temp_.c_str());
      return false;
    }
    sync_folder(file_);
    // Appends go to the new file from now on. The table it holds has every pending append in it
    // (made before the snapshot, or written after it from side_).
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    newline_first_ = false;
    const size_t written = count_lines(pending_);
    pending_.clear();
    recovered(written);
    return true;
  }

  // One line per streak of failures, so a full disk does not flood the log.
  void report(const std::string& what) {
    if (!failing_)
      std::fprintf(stderr,
                   "zvr_relay: %s; new bindings are kept in memory and written as soon as the file can be "
                   "(tried every %lld s)\n",
                   what.c_str(), static_cast<long long>(kRetryPeriod.count()));
    failing_ = true;
  }
  void recovered(size_t written) {
    if (!failing_) return;
    std::fprintf(stderr, "zvr_relay: writing %s again; %zu binding%s kept in memory meanwhile now written\n",
                 file_.c_str(), written, written == 1 ? "" : "s");
    failing_ = false;
    rewrite_wanted_ = true;
  }

  std::filesystem::path file_;
  std::string temp_;
  int fd_ = -1, temp_fd_ = -1;
  bool newline_first_, temp_failed_ = false;
  std::string side_;
  std::string pending_;  // appended lines not written yet (the writer thread's)
  std::atomic<bool> failing_{false}, rewrite_wanted_{false};
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Op> ops_;
  std::atomic<size_t> chunks_{0};
  bool stop_ = false, busy_ = false, ok_ = true;
  std::thread thread_;
};

Bindings::Bindings(std::optional<std::filesystem::path> file, std::chrono::hours lifetime, size_t max_bindings)
    : file_(std::move(file)),
      lifetime_(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()),
      max_(max_bindings) {
  if (!file_) return;
  std::error_code ec;
  if (file_->has_parent_path()) {
    std::filesystem::create_directories(file_->parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create the folder of " + file_->string() + ": " + ec.message());
  }
  const std::string lock = file_->string() + ".lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw std::runtime_error("cannot open " + lock + ": " + std::strerror(errno));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    throw std::runtime_error(file_->string() + " is in use by another zvr_relay");
  }
  try {
    // A compaction's temporary left by a relay that was killed: never read, never kept.
    ::unlink((file_->string() + ".new").c_str());
    load();
  } catch (...) {
    ::close(lock_fd_);
    throw;
  }
}

Bindings::Bindings(Bindings&& o) noexcept
    : on_compaction_due(std::move(o.on_compaction_due)),
      file_(std::move(o.file_)),
      lifetime_(o.lifetime_),
      max_(o.max_),
      entries_(std::move(o.entries_)),
      oldest_(std::exchange(o.oldest_, nullptr)),
      newest_(std::exchange(o.newest_, nullptr)),
      writer_(std::move(o.writer_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      lines_(o.lines_),
      compaction_wanted_(o.compaction_wanted_),
      compacting_(o.compacting_),
      cursor_(std::move(o.cursor_)),
      snapshot_lines_(o.snapshot_lines_),
      appended_meanwhile_(o.appended_meanwhile_),
      full_noted_(o.full_noted_) {}

Bindings::~Bindings() {
  writer_.reset();  // writes what it was handed, then ends
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Bindings::load() {
  int fd = ::open(file_->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool cut_tail = false;
  if (fd < 0 && errno == ELOOP) throw std::runtime_error(file_->string() + " is a symbolic link");
  if (fd < 0 && errno != ENOENT) throw std::runtime_error("cannot read " + file_->string() + ": " + std::strerror(errno));
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::runtime_error(file_->string() + " is not a regular file");
    }
    const long long now = to_seconds(Clock::now());
    size_t line_number = 0, skipped = 0;
    std::string named;  // numbers of the first skipped lines
    auto skip = [&] {
      if (skipped++ < kSkippedNamed) named += (named.empty() ? "" : ", ") + std::to_string(line_number);
    };
    auto take = [&](std::string_view line) {
      ++line_number;
      if (line.empty()) return;
      ++lines_;
      auto r = split_line(line);
      if (!r) return skip();
      // A compacted file is in ID order: its lines go in at the end without a search.
      const bool in_order = entries_.empty() || std::string_view(entries_.rbegin()->first) < r->id;
      auto it = in_order ? entries_.end() : entries_.find(r->id);
      if (now - r->seconds > lifetime_) {
        if (it != entries_.end()) entries_.erase(it);
        return;
      }
      if (it == entries_.end())
        it = entries_.emplace_hint(in_order ? entries_.end() : entries_.lower_bound(r->id), std::string(r->id), Entry{});
      Entry& e = it->second;
      e.keyless = r->hash.empty();
      e.hash = e.keyless ? std::array<unsigned char, 32>{} : hash_bytes(r->hash);
      e.last_used = r->seconds;
    };
    std::vector<char> buf(1 << 20);
    std::string part;  // a line split between reads
    bool too_long = false;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot read " + file_->string() + ": " + std::strerror(err));
      }
      if (n == 0) break;
      std::string_view data(buf.data(), static_cast<size_t>(n));
      while (!data.empty()) {
        size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (part.size() + piece.size() > kMaxStateLine) too_long = true;
        if (nl == std::string_view::npos) {
          if (!too_long) part.append(piece);
          break;
        }
        data.remove_prefix(nl + 1);
        if (too_long) {
          ++line_number;
          ++lines_;
          skip();
        } else if (part.empty()) {
          take(piece);
        } else {
          part.append(piece);
          take(part);
        }
        part.clear();
        too_long = false;
      }
    }
    ::close(fd);
    if (!part.empty() || too_long) {
      // The last line has no end: a write cut short. Appends start on a line of their own.
      ++line_number;
      ++lines_;
      skip();
      cut_tail = true;
    }
    if (skipped) {
      std::fprintf(stderr, "zvr_relay: %s: skipped %zu damaged or unfinished line%s (line%s %s%s)\n",
                   file_->c_str(), skipped, skipped == 1 ? "" : "s", skipped == 1 ? "" : "s", named.c_str(),
                   skipped > kSkippedNamed ? ", ..." : "");
      compaction_wanted_ = true;
    }
  }
  // Least recently used first.
  std::vector<Item*> order;
  order.reserve(entries_.size());
  for (auto& item : entries_) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(),
                   [](const Item* a, const Item* b) { return a->second.last_used < b->second.last_used; });
  for (Item* item : order) link_newest(item);
  while (entries_.size() > max_) erase(entries_.find(oldest_->first));

  int append_fd = open_append(*file_);
  if (append_fd < 0) throw std::runtime_error("cannot write " + file_->string() + ": " + std::strerror(errno));
  writer_ = std::make_unique<StateWriter>(*file_, append_fd, cut_tail);
}

void Bindings::unlink(Item* item) {
  Entry& e = item->second;
  (e.older ? e.older->second.newer : oldest_) = e.newer;
  (e.newer ? e.newer->second.older : newest_) = e.older;
  e.older = e.newer = nullptr;
}

void Bindings::link_newest(Item* item) {
  item->second.older = newest_;
  item->second.newer = nullptr;
  (newest_ ? newest_->second.newer : oldest_) = item;
  newest_ = item;
}

void Bindings::erase(std::map<std::string, Entry, std::less<>>::iterator it) {
  unlink(&*it);
  entries_.erase(it);
}

void Bindings::line(std::string& out, const Item& item) const {
  const Entry& e = item.second;
  char hex[64];
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < e.hash.size(); ++i) {
    hex[2 * i] = digits[e.hash[i] >> 4];
    hex[2 * i + 1] = digits[e.hash[i] & 15];
  }
  append_line(out, item.first, e.keyless ? std::string_view() : std::string_view(hex, 64), e.last_used);
}

Bindings::Owner Bindings::owner(const std::string& id, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  if (lapsed(it->second, to_seconds(now))) {
    erase(it);  // the next compaction leaves it out
    return {};
  }
  if (it->second.keyless) return {Kind::Keyless, {}};
  return {Kind::Key, hash_hex(it->second.hash)};
}

bool Bindings::bind(const std::string& id, const std::string& hash, Clock::time_point now) {
  return add(id, hash, false, to_seconds(now));
}

bool Bindings::mark_keyless(const std::string& id, Clock::time_point now) {
  return add(id, {}, true, to_seconds(now));
}

bool Bindings::add(const std::string& id, const std::string& hash, bool keyless, long long now) {
  if (!keyless && (hash.size() != 64 || !is_hex(hash))) return false;
  if (auto it = entries_.find(id); it != entries_.end()) erase(it);
  // Lapsed entries go first; then, in a full table, the one unused for longest unless it is in
  // recent use: a flood of new IDs never pushes out a device that is still around.
  while (oldest_ && lapsed(oldest_->second, now)) erase(entries_.find(oldest_->first));
  if (entries_.size() >= max_) {
    const long long recent = std::chrono::duration_cast<std::chrono::seconds>(kRecentUse).count();
    if (!oldest_ || now - oldest_->second.last_used <= recent) {
      if (!full_noted_)
        std::fprintf(stderr, "zvr_relay: %zu IDs bound, all used within a day; logins under new IDs wait for room\n", max_);
      full_noted_ = true;
      return false;
    }
    erase(entries_.find(oldest_->first));
  }
  full_noted_ = false;
  auto [it, inserted] = entries_.try_emplace(id);
  Entry& e = it->second;
  e.keyless = keyless;
  if (!keyless) e.hash = hash_bytes(hash);
  e.last_used = now;
  link_newest(&*it);
  append(*it);
  return true;
}

void Bindings::append(const Item& item) {
  if (!writer_) return;
  std::string text;
  line(text, item);
  writer_->append(std::move(text));
  if (compacting_) ++appended_meanwhile_;
  else ++lines_;
  if (!compacting_ && compaction_due() && on_compaction_due) on_compaction_due();
}

void Bindings::touch(const std::string& id, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.last_used = to_seconds(now);
  unlink(&*it);
  link_newest(&*it);
}

bool Bindings::release(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  erase(it);
  compaction_wanted_ = true;
  return true;
}

long long Bindings::seconds_until_room(Clock::time_point now) const {
  // Asked again a minute later at the soonest, an hour at the latest: the answer is a retry time.
  constexpr long long kSoonest = 60, kLatest = 3600;
  if (!oldest_) return kSoonest;
  const long long recent = std::chrono::duration_cast<std::chrono::seconds>(kRecentUse).count();
  return std::clamp(oldest_->second.last_used + recent - to_seconds(now) + 1, kSoonest, kLatest);
}

bool Bindings::compaction_due() const {
  return writer_ && !compacting_ &&
         (compaction_wanted_ || writer_->rewrite_wanted() || lines_ > 2 * entries_.size() + 1024);
}

bool Bindings::compact_step(Clock::time_point now) {
  if (!writer_) return false;
  if (!compacting_) {
    compacting_ = true;
    compaction_wanted_ = false;
    cursor_.clear();
    snapshot_lines_ = appended_meanwhile_ = 0;
    writer_->begin();
  }
  const long long t = to_seconds(now);
  // Resumed after the last ID handed over: the table may have changed in between.
  auto it = entries_.upper_bound(cursor_);
  std::string text;
  text.reserve(kCompactionSlice * 100);
  for (size_t n = 0; it != entries_.end() && n < kCompactionSlice; ++n) {
    cursor_ = it->first;
    if (lapsed(it->second, t)) {
      auto gone = it++;
      erase(gone);
      continue;
    }
    line(text, *it);
    ++snapshot_lines_;
    ++it;
  }
  writer_->chunk(std::move(text));
  if (it != entries_.end()) return true;
  writer_->end();
  compacting_ = false;
  lines_ = snapshot_lines_ + appended_meanwhile_;
  return false;
}

size_t Bindings::writer_backlog() const { return writer_ ? writer_->backlog() : 0; }

bool Bindings::flush() { return writer_ ? writer_->flush() : true; }

}  // namespace zvr::relay
