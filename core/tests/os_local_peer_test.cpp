// The owner of a loopback connection's other end, as the kernel reports it: this user's own
// connection, and one made by another user in a child process, over IPv4 and IPv6, by both of the
// backend's lookups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "os/linux/local_peer_linux.h"
#include "os/local_peer.h"

namespace zvr::os {
namespace {

constexpr uint32_t kOtherUser = 65534;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener on the loopback address of `family` (nullopt where the family has none here).
std::optional<sockaddr_storage> listen_on(int family, Fd& listener) {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(at);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
  }
  listener.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) != 0 ||
      ::listen(listener.fd, 4) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return std::nullopt;
  }
  return at;
}

struct Owners {
  LocalPeer owner;
  std::optional<uint32_t> by_diag, by_table;
};

// Accepts one connection and asks who holds its other end.
Owners owners_of_next(int listener) {
  Fd conn{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  ::getpeername(conn.fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  ::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&local), &ll);
  return {local_peer_owner(conn.fd), linux_peer::uid_by_sock_diag(peer, local).uid,
          linux_peer::uid_by_proc_table(peer, local).uid};
}

TEST(LocalPeerOwner, TellsThisUsersConnectionsFromAnotherUsers) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Fd listener;
    auto at = listen_on(family, listener);
    if (!at) {
      if (family == AF_INET6) continue;  // no IPv6 loopback in this namespace
      FAIL() << "no loopback listener";
    }
    const socklen_t at_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);

    Fd mine{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(::connect(mine.fd, reinterpret_cast<sockaddr*>(&*at), at_len), 0);
    Owners own = owners_of_next(listener.fd);
    EXPECT_EQ(own.owner, LocalPeer::this_user);
    EXPECT_EQ(own.by_diag, ::geteuid());
    EXPECT_EQ(own.by_table, ::geteuid());

    if (::geteuid() != 0) continue;  // switching users needs the administrator
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      ::close(release[1]);
      if (::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) != 0 ||
          ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) {
        ::_exit(2);
      }
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&*at), at_len) != 0) ::_exit(3);
      char c;
      (void)::read(release[0], &c, 1);  // held open until the parent has looked
      ::_exit(0);
    }
    ::close(release[0]);
    Owners theirs = owners_of_next(listener.fd);
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_EQ(theirs.owner, LocalPeer::other_user);
    EXPECT_EQ(theirs.by_diag, kOtherUser);
    EXPECT_EQ(theirs.by_table, kOtherUser);
  }
}

}  // namespace
}  // namespace zvr::os
