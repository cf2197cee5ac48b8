// renameat2(RENAME_NOREPLACE) where the file system has it. NFS, SMB and many FUSE mounts answer
// EINVAL: there a hard link claims the name atomically (linkat never replaces), and where links
// are refused too (FAT, SMB without Unix extensions) an O_EXCL placeholder claims it and the
// rename replaces only that placeholder of ours.
#include "os/file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace zvr::os {

namespace {

bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

int move_by_link(int dir, const char* from, const char* to) {
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  if (::unlinkat(dir, from, 0) == 0) return 0;
  // Two names for one file would let a later resume of `from` cut the finished file: undo.
  const int err = errno;
  ::unlinkat(dir, to, 0);
  return err;
}

int move_over_placeholder(int dir, const char* from, const char* to) {
  int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::renameat(dir, from, dir, to) == 0) return 0;
  const int err = errno;
  ::unlinkat(dir, to, 0);
  return err;
}

}  // namespace

int move_without_replacing(int dir_fd, const char* from, const char* to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (!unsupported(err)) return err;
  err = move_by_link(dir_fd, from, to);
  if (err == EPERM || err == EMLINK || unsupported(err)) err = move_over_placeholder(dir_fd, from, to);
  return err;
}

}  // namespace zvr::os
