// What the tests need of the system that systems offer in different ways:
// a child that dies with its parent, a file without a name; and a
// pseudo-terminal, which every system opens the same way. Linux first;
// macOS and the BSDs have the rest, or do without.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

// Opens a pseudo-terminal in the mode `mode`: its controlling side into
// *controller, the terminal into *terminal. False, with errno set, where
// the system has none (no devpts mounted on /dev/pts).
inline bool open_terminal(int* controller, int* terminal, const struct termios* mode) {
  *terminal = -1;
  *controller = posix_openpt(O_RDWR | O_NOCTTY);
  if (*controller < 0) return false;
  const char* name = nullptr;
  if (grantpt(*controller) == 0 && unlockpt(*controller) == 0 && (name = ptsname(*controller)) != nullptr) {
    *terminal = open(name, O_RDWR | O_NOCTTY);
    if (*terminal >= 0 && (mode == nullptr || tcsetattr(*terminal, TCSANOW, mode) == 0)) return true;
  }
  const int failure = errno;
  if (*terminal >= 0) close(*terminal);
  close(*controller);
  errno = failure;
  return false;
}

}  // namespace test_system
