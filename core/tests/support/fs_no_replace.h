// Stands for a file system without an atomic no-replace rename (NFS, SMB, many FUSE mounts): the
// kernel answers renameat2(RENAME_NOREPLACE) with EINVAL, as those do.
#pragma once

#include <cerrno>

namespace zvr::test {

// Makes this process's file systems behave so from now on: renameat2 with RENAME_NOREPLACE fails
// with `rename_errno`; when `refuse_links`, linkat fails with EPERM too (as FAT does). Irreversible:
// use it in a child process only. False where seccomp filters are refused (or on other machines
// than x86-64 and arm64).
bool refuse_no_replace_renames(bool refuse_links, int rename_errno = EINVAL);

}  // namespace zvr::test
