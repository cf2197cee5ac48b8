/*
 * Reads /proc/self to report what the process holds: counts of descriptors and threads, resident
 * memory in kB, and a line per open descriptor naming its target. For sockets, the inode in each
 * descriptor's link is matched against the kernel's udp, udp6, tcp and tcp6 tables, so the line
 * also shows address and port, and for TCP the peer and state. Everything is read fresh on each
 * call, and a /proc file that cannot be opened adds nothing.
 */
#include "support/process_resources.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zvr::test {

namespace {
size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the entries under fd and task are numeric names.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// "1A2B:0050" (hex address in the kernel's byte order, hex port) as "127.0.0.1:80"; IPv6 stays hex.
std::string endpoint(const std::string& hex) {
  const auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const std::string addr = hex.substr(0, colon);
  const unsigned long port = std::stoul(hex.substr(colon + 1), nullptr, 16);
  // IPv6 addresses (32 hex digits) stay in hex inside brackets; only the port becomes decimal.
  if (addr.size() != 8) return "[" + addr + "]:" + std::to_string(port);
  const unsigned long a = std::stoul(addr, nullptr, 16);  // little-endian on the machines we run on
  return std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." + std::to_string((a >> 16) & 0xff) +
         "." + std::to_string(a >> 24) + ":" + std::to_string(port);
}

std::string tcp_state(const std::string& hex) {
  if (hex == "01") return "established";
  if (hex == "06") return "time-wait";
  if (hex == "08") return "close-wait";  // the peer has closed, this end not yet
  if (hex == "0A") return "listening";
  return "state " + hex;
}

// Socket inode -> "udp 127.0.0.1:40000" (TCP also with its peer and state), from this process's
// network namespace.
std::map<std::string, std::string> inet_sockets() {
  std::map<std::string, std::string> out;
  for (const char* proto : {"udp", "udp6", "tcp", "tcp6"}) {
    std::ifstream table(std::string("/proc/self/net/") + proto);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Lines that do not yield all ten fields are skipped.
      if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      std::string what = std::string(proto) + " " + endpoint(local);
      // proto[0] == 't' picks tcp and tcp6.
      if (proto[0] == 't') what += " -> " + endpoint(remote) + " " + tcp_state(state);
      // The key has the same form as an fd's readlink target, so open_descriptors can look it up
      // directly.
      out["socket:[" + inode + "]"] = what;
    }
  }
  return out;
}
}  // namespace

ProcessResources process_resources() {
  ProcessResources r;
  r.fds = entries("/proc/self/fd");
  // Listing /proc/self/fd opens a descriptor of its own that shows up in the listing, so one is
  // subtracted.
  if (r.fds) --r.fds;  // the directory stream that lists them
  r.threads = entries("/proc/self/task");
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   12345 kB"; stoul skips the leading spaces and stops before "
    // kB".
    if (line.rfind("VmRSS:", 0) == 0) r.rss_kb = std::stoul(line.substr(6));
  }
  return r;
}

std::string open_descriptors() {
  std::string out;
  // The socket tables are read, and their files closed, before the fd folder is opened, so they do
  // not appear in the listing.
  const auto sockets = inet_sockets();
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      // readlink does not add a terminating NUL, so its length n is used; a failed read shows as
      // "?".
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      const std::string name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
      const auto inet = sockets.find(name);
      out += std::string(e->d_name) + " " + name + (inet != sockets.end() ? " " + inet->second : "") + "\n";
    }
    closedir(d);
  }
  return out;
}

}  // namespace zvr::test
