/*
 * Decides whether the far end of a loopback TCP connection belongs to this process's effective
 * user. local_peer_owner reads both ends' addresses, then asks the kernel's sock_diag netlink
 * interface for the socket whose own end is the peer's address. Only when that method reports
 * itself unavailable (answered false) does it scan /proc/net/tcp or tcp6 instead. A Lookup that
 * answered but holds no uid means the socket was looked for and not found, or the addresses were
 * unusable; it gives unknown without trying the other method.
 */
#include "os/linux/local_peer_linux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "os/local_peer.h"

namespace zvr::os {

namespace linux_peer {

namespace {

constexpr uint8_t kListening = 10;  // TCP_LISTEN in the kernel's socket states

// The address words of `a` as the kernel keeps them (network order), and its port.
struct Endpoint {
  int family = 0;
  // IPv4 uses only words[0]; all four words hold an IPv6 address. The words keep the kernel's
  // network byte order, so they compare directly with netlink and /proc values.
  uint32_t words[4] = {};
  uint16_t port = 0;  // network order
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& a) {
  Endpoint e;
  e.family = a.ss_family;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    e.words[0] = in.sin_addr.s_addr;
    e.port = in.sin_port;
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(e.words, &in6.sin6_addr, sizeof e.words);
    e.port = in6.sin6_port;
  } else {
    return std::nullopt;
  }
  return e;
}

// Decides how many bytes same_words compares: 4 for IPv4, 16 for IPv6.
size_t word_count(const Endpoint& e) { return e.family == AF_INET ? 1 : 4; }

bool same_words(const Endpoint& e, const uint32_t* words) {
  return std::memcmp(e.words, words, word_count(e) * sizeof(uint32_t)) == 0;
}

// Closes the netlink socket on every return path of uid_by_sock_diag.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One line's "ADDR:PORT" as /proc/net/tcp{,6} prints it: the address words in the host's
// order of the raw (network-order) values, the port in plain hex.
bool parse_proc_endpoint(const char* text, size_t words, uint32_t* out, uint16_t* port) {
  for (size_t i = 0; i < words; ++i) {
    char hex[9] = {};
    std::memcpy(hex, text + i * 8, 8);
    char* end = nullptr;
    // Example for IPv4 "0100007F:1F90": one word, read as 0x0100007F; the port is 0x1F90, that is
    // 8080.
    out[i] = static_cast<uint32_t>(std::strtoul(hex, &end, 16));
    // Each 8-character slice must be entirely hex; any other character stops strtoul before the
    // slice's end and rejects the line.
    if (end != hex + 8) return false;
  }
  text += words * 8;
  if (*text != ':') return false;
  char* end = nullptr;
  const unsigned long p = std::strtoul(text + 1, &end, 16);
  // Exactly four hex digits must follow the colon, which is what the length check in
  // uid_by_proc_table guarantees.
  if (end != text + 5 || p > 0xFFFF) return false;
  *port = htons(static_cast<uint16_t>(p));
  return true;
}

}  // namespace

Lookup uid_by_sock_diag(const sockaddr_storage& peer_addr, const sockaddr_storage& local_addr) {
  auto peer = endpoint_of(peer_addr);
  auto local = endpoint_of(local_addr);
  // Unusable or mismatched address families count as answered with no uid. No fallback could do
  // better with the same addresses.
  if (!peer || !local || peer->family != local->family) return {std::nullopt, true};
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  // Without a netlink socket the method is unavailable, and the caller falls back to /proc.
  if (nl.fd < 0) return {};
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(peer->family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is requested; listening sockets are rejected after the reply arrives.
  msg.req.idiag_states = ~0u;
  // The socket whose own end is the peer's and whose far end is ours.
  msg.req.id.idiag_sport = peer->port;
  msg.req.id.idiag_dport = local->port;
  std::memcpy(msg.req.id.idiag_src, peer->words, sizeof peer->words);
  std::memcpy(msg.req.id.idiag_dst, local->words, sizeof local->words);
  // Without a cookie the kernel matches on the addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return {};
  // The kernel answers within the request: nothing to wait for.
  alignas(nlmsghdr) char buf[1024];
  ssize_t n;
  do {
    // Non-blocking: if no reply is queued, recv fails, and the method counts as unavailable rather
    // than stalling.
    n = ::recv(nl.fd, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return {};
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    // No such socket: the other end is gone. Any other refusal: the query is unavailable here.
    return {std::nullopt, err->error == -ENOENT};
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The reply must be exactly the socket that was asked for and must be a connection end. Any
  // mismatch is answered as "no owner found".
  if (m->idiag_family != peer->family || m->idiag_state == kListening || m->id.idiag_sport != peer->port ||
      m->id.idiag_dport != local->port || !same_words(*peer, m->id.idiag_src) || !same_words(*local, m->id.idiag_dst)) {
    return {std::nullopt, true};
  }
  return {m->idiag_uid, true};
}

Lookup uid_by_proc_table(const sockaddr_storage& peer_addr, const sockaddr_storage& local_addr) {
  auto peer = endpoint_of(peer_addr);
  auto local = endpoint_of(local_addr);
  if (!peer || !local || peer->family != local->family) return {std::nullopt, true};
  // The "e" mode flag opens the file close-on-exec.
  std::FILE* f = std::fopen(peer->family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (!f) return {};
  const size_t words = word_count(*peer);
  // Starts as answered with no uid, so a readable table without a matching line gives unknown
  // without further fallback.
  Lookup out{std::nullopt, true};
  char* line = nullptr;
  size_t cap = 0;
  bool header = true;
  while (::getline(&line, &cap, f) > 0) {
    if (std::exchange(header, false)) continue;
    // "sl: local remote state tx:rx tr:when retransmits uid ..."
    char sl[16], own[64], far[64], state[8], queues[32], timer[32], retransmits[16];
    unsigned long uid = 0;
    // The uid is the eighth column; lines that do not yield all eight fields are skipped.
    if (std::sscanf(line, "%15s %63s %63s %7s %31s %31s %15s %lu", sl, own, far, state, queues, timer,
                    retransmits, &uid) != 8) {
      continue;
    }
    uint32_t own_words[4] = {}, far_words[4] = {};
    uint16_t own_port = 0, far_port = 0;
    // An address must be 8 hex digits per word, plus the colon and 4 port digits: 13 characters
    // for IPv4, 37 for IPv6. This keeps parse_proc_endpoint's fixed slices inside the string.
    if (std::strlen(own) != words * 8 + 5 || std::strlen(far) != words * 8 + 5) continue;
    if (!parse_proc_endpoint(own, words, own_words, &own_port) || !parse_proc_endpoint(far, words, far_words, &far_port)) {
      continue;
    }
    // The state column is hex, so "0A" parses to 10, which is the listening state.
    if (std::strtoul(state, nullptr, 16) == kListening) continue;
    if (own_port == peer->port && far_port == local->port && same_words(*peer, own_words) && same_words(*local, far_words)) {
      out.uid = static_cast<uint32_t>(uid);
      break;
    }
  }
  std::free(line);
  std::fclose(f);
  return out;
}

}  // namespace linux_peer

LocalPeer local_peer_owner(int fd) {
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  // An unconnected socket, or a descriptor that is not a socket, fails here and gives unknown.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return LocalPeer::unknown;
  }
  linux_peer::Lookup found = linux_peer::uid_by_sock_diag(peer, local);
  // /proc is consulted only when netlink could not be asked at all. A netlink "no such socket" is
  // final.
  if (!found.answered) found = linux_peer::uid_by_proc_table(peer, local);
  if (!found.uid) return LocalPeer::unknown;
  return *found.uid == ::geteuid() ? LocalPeer::this_user : LocalPeer::other_user;
}

}  // namespace zvr::os
