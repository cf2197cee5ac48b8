// The two ways the Linux backend finds the owner of a loopback connection's other end, exposed
// for their tests: the socket-diagnostics netlink query (exact, one socket) and the kernel's
// socket table in /proc/net (read whole; used where the netlink query is unavailable).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace zvr::os::linux_peer {

struct Lookup {
  std::optional<uint32_t> uid;
  bool answered = false;  // false: the method itself is unavailable here
};

// The owner of the socket whose local end is `peer` and remote end `local` (both of one family).
Lookup uid_by_sock_diag(const sockaddr_storage& peer, const sockaddr_storage& local);
Lookup uid_by_proc_table(const sockaddr_storage& peer, const sockaddr_storage& local);

}  // namespace zvr::os::linux_peer
