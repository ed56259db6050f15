// What the tests need of the system that systems offer in different ways:
// pseudo-terminals, a child that dies with its parent, a file without a
// name. Linux first; macOS and the BSDs have the rest, or do without.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#if __has_include(<pty.h>)
#include <pty.h>  // openpty: Linux
#elif __has_include(<util.h>)
#include <util.h>  // macOS, NetBSD, OpenBSD
#else
#include <libutil.h>  // FreeBSD
#endif

#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif
#if __has_include(<sys/procctl.h>)
#include <sys/procctl.h>
#endif
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace test_system {

// Has this process killed when its parent `parent` dies, so that it does
// not go on after a test program that crashed or was ended; false where
// the parent is gone already. Where the system cannot (macOS), the
// process is only looked after by the test that started it.
inline bool die_with_parent(pid_t parent) {
#if defined(PR_SET_PDEATHSIG)
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
#elif defined(PROC_PDEATHSIG_CTL)
  int sig = SIGKILL;
  if (procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &sig) != 0) return false;
#endif
  return getppid() == parent;
}

// A new file without a name, open for reading and writing; -1 where none
// can be made.
inline int nameless_file() {
#if defined(MFD_CLOEXEC)
  return memfd_create("page", MFD_CLOEXEC);
#else
  char path[] = "/tmp/threadlist-page-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
#endif
}

}  // namespace test_system
