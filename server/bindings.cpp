// The relay's state file: one line per binding, "<id> <sha256 of the key, hex> <last use, Unix
// seconds>". New bindings are appended as they are made; save() rewrites the file through a
// temporary one and a rename, so a reader never sees half of it. A later line for an ID replaces
// an earlier one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "relay.h"

namespace zvr::relay {

namespace {

long long to_seconds(Bindings::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool valid_hash(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool valid_stored_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string line_of(const std::string& id, const std::string& hash, Bindings::Clock::time_point t) {
  return id + " " + hash + " " + std::to_string(to_seconds(t)) + "\n";
}

// Writes all of `text` to `fd`; false on an error.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Bindings::Bindings(std::optional<std::filesystem::path> file, std::chrono::hours lifetime, size_t max_bindings)
    : file_(std::move(file)), lifetime_(lifetime), max_(max_bindings) {
  if (!file_) return;
  std::error_code ec;
  if (file_->has_parent_path()) {
    std::filesystem::create_directories(file_->parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create the folder of " + file_->string() + ": " + ec.message());
  }
  std::ifstream in(*file_);
  if (!in) {
    if (std::filesystem::exists(*file_, ec)) throw std::runtime_error("cannot read " + file_->string());
  } else {
    const auto now = Clock::now();
    size_t bad = 0;
    std::string line;
    while (std::getline(in, line)) {
      ++lines_;
      std::istringstream fields(line);
      std::string id, hash;
      long long seconds = 0;
      if (!(fields >> id >> hash >> seconds) || !valid_stored_id(id) || !valid_hash(hash)) {
        ++bad;
        continue;
      }
      Entry e{hash, Clock::time_point(std::chrono::seconds(seconds))};
      if (now - e.last_used > lifetime_) {
        entries_.erase(id);
        continue;
      }
      entries_[id] = std::move(e);
    }
    if (in.bad()) throw std::runtime_error("cannot read " + file_->string());
    if (bad) std::fprintf(stderr, "zvr_relay: %zu unreadable lines in %s skipped\n", bad, file_->c_str());
  }
  // Fails now rather than at the first binding when the file cannot be written.
  save();
  if (write_failed_) throw std::runtime_error("cannot write " + file_->string());
}

std::string Bindings::owner(const std::string& id, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  if (now - it->second.last_used > lifetime_) {
    entries_.erase(it);  // lapsed: the next rewrite leaves it out
    return {};
  }
  return it->second.hash;
}

bool Bindings::bind(const std::string& id, const std::string& hash, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    it->second.last_used = now;
    return true;
  }
  if (entries_.size() >= max_) {
    if (!full_noted_) std::fprintf(stderr, "zvr_relay: %zu IDs bound, no more are bound\n", max_);
    full_noted_ = true;
    return false;
  }
  Entry& e = entries_[id] = Entry{hash, now};
  append(id, e);
  // Rewritten once the file holds much more than is live, so it does not grow without end.
  if (lines_ > 2 * entries_.size() + 1024) save(now);
  return true;
}

void Bindings::touch(const std::string& id, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.last_used = now;
}

void Bindings::append(const std::string& id, const Entry& e) {
  if (!file_) return;
  int fd = ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, line_of(id, e.hash, e.last_used));
  if (fd >= 0) ::close(fd);
  if (ok) {
    ++lines_;
  } else if (!write_failed_) {
    std::fprintf(stderr, "zvr_relay: cannot write %s: %s\n", file_->c_str(), std::strerror(errno));
  }
  write_failed_ = write_failed_ || !ok;
}

void Bindings::save(Clock::time_point now) {
  if (!file_) return;
  std::string text;
  size_t lines = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_used > lifetime_) {
      it = entries_.erase(it);
      continue;
    }
    text += line_of(it->first, it->second.hash, it->second.last_used);
    ++lines;
    ++it;
  }
  const std::string temp = file_->string() + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, text) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && std::rename(temp.c_str(), file_->c_str()) == 0;
  if (!ok) {
    if (!write_failed_) std::fprintf(stderr, "zvr_relay: cannot write %s: %s\n", file_->c_str(), std::strerror(errno));
    write_failed_ = true;
    ::unlink(temp.c_str());
    return;
  }
  write_failed_ = false;
  lines_ = lines;
}

}  // namespace zvr::relay
