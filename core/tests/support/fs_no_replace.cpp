/*
 * Installs a seccomp filter on every thread of the process. The filter makes renameat2 calls that
 * carry RENAME_NOREPLACE fail with the given errno, optionally makes linkat fail with EPERM, and
 * lets all other system calls through. It first compares the architecture, so calls made through
 * another ABI pass unchanged, and then branches on the system call number.
 */
#include "support/fs_no_replace.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace zvr::test {

bool refuse_no_replace_renames(bool refuse_links, int rename_errno) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  const uint32_t link_action = refuse_links ? SECCOMP_RET_ERRNO | EPERM : SECCOMP_RET_ALLOW;
  // SECCOMP_RET_ERRNO takes the errno from its data bits, so masking with SECCOMP_RET_DATA keeps
  // rename_errno inside that field.
  const uint32_t rename_action = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(rename_errno) & SECCOMP_RET_DATA);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, link_action),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // flags (low half)
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, rename_action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // PR_SET_NO_NEW_PRIVS comes first because an unprivileged process may not install a filter
  // without it. TSYNC applies the filter to all threads, and failure of either call returns false.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
#else
  (void)refuse_links;
  (void)rename_errno;
  return false;
#endif
}

}  // namespace zvr::test
