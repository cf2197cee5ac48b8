// Who holds the other end of a TCP connection made on this machine (over loopback): the kernel
// knows the user that owns each socket, so a local listener can tell its own user's connections
// from another user's before it reads a byte.
#pragma once

namespace zvr::os {

enum class LocalPeer {
  this_user,   // the user this program runs as
  other_user,  // another user of this machine
  unknown,     // no answer (the other end is gone, or the system would not tell)
};

// For the connected socket `fd` (IPv4 or IPv6). Asks the kernel directly, never the disk.
LocalPeer local_peer_owner(int fd);

}  // namespace zvr::os
