// The POSIX platform's signals and settling: how a terminating signal ends
// the run at each stage of its report (platform.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "platform.h"
#include "platform_posix.h"

namespace os {

namespace {

// The signals that end a process by default and that the tool catches:
// every one but those whose default is to be ignored or to stop, the two
// that cannot be caught, and SIGPIPE and SIGXFSZ, which the tool ignores
// so that they come back as write errors.
bool ends_the_run(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGPIPE:
    case SIGXFSZ:
      return false;
    default:
      return true;
  }
}

// Where the report stands (see platform.h). The handler reads these only
// once `stage` says they are set.
enum Stage : int { kCollecting, kArmed, kSettled };
volatile std::sig_atomic_t stage = kCollecting;
volatile std::sig_atomic_t settled_status = 0;
int cutback_fd = -1;
off_t cutback_size = 0;
const char* cutback_failure = "";  // the caller's words for a cut-back that failed
posix::SignalSet caught;           // the signals the tool has a handler for
// The messages the run settled with, and how much of them went out.
const char* last_words = nullptr;
std::size_t last_words_length = 0;
volatile std::size_t last_words_said = 0;

// The kernel takes sets of exactly its own size: 8 bytes, or 16 on MIPS.
static_assert(sizeof(posix::SignalSet) * 8 >= NSIG - 1 && sizeof(posix::SignalSet) * 8 < NSIG - 1 + 64,
              "a signal set as the kernel takes it");

void add(posix::SignalSet& set, int sig) {
  constexpr auto kBits = posix::SignalSet::kBits;
  const auto bit = static_cast<std::size_t>(sig - 1);
  set.word[bit / kBits] |= 1ul << (bit % kBits);
}

posix::SignalSet every_signal() {
  posix::SignalSet all;
  for (unsigned long& w : all.word) w = ~0ul;
  return all;
}

// rt_sigprocmask itself, which holds or lets in every signal in the set,
// the C library's own two as well. Async-signal-safe.
void mask_signals(int how, const posix::SignalSet* set, posix::SignalSet* old) {
  syscall(SYS_rt_sigprocmask, how, set, old, sizeof(posix::SignalSet));
}

// Writes to standard error from the handler, where only write(2) may be
// used, and only if it takes the bytes without waiting: a handler must
// not hang on a stalled reader. Pipes take a write of up to PIPE_BUF
// bytes whole once poll says there is room.
void say_in_handler(const char* text, std::size_t n) {
  while (n > 0) {
    struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
    ssize_t put = write(STDERR_FILENO, text, std::min<std::size_t>(n, PIPE_BUF));
    if (put <= 0) return;
    text += put;
    n -= static_cast<std::size_t>(put);
  }
}

// Ends the run for a terminating signal, as the report's stage says: with
// the status it settled on, or cut back if armed and then dead of the same
// signal, so that the shell sees what killed it (130 for SIGINT, 143 for
// SIGTERM...). The signal's action went back to the default as it came
// (SA_RESETHAND). Only async-signal-safe calls: ftruncate, poll, write,
// rt_sigprocmask, kill, getpid, _exit, strlen, and strerrordesc_np, which
// in glibc only looks the text up in a constant table.
void end_run(int sig) {
  // One signal at a time: the first one decides. The handler's mask holds
  // all but the C library's two, which this holds too.
  const posix::SignalSet all = every_signal();
  mask_signals(SIG_BLOCK, &all, nullptr);
  if (stage == kSettled) {
    std::size_t said = last_words_said;
    say_in_handler(last_words + said, last_words_length - said);
    _exit(settled_status);
  }
  if (stage == kArmed) {
    int rc;
    while ((rc = ftruncate(cutback_fd, cutback_size)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      char room[32];
      const char* reason = posix::describe_error(errno, room);
      say_in_handler(cutback_failure, std::strlen(cutback_failure));
      say_in_handler(reason, std::strlen(reason));
      say_in_handler(kMessageLineEnd, std::strlen(kMessageLineEnd));
    }
  }
  posix::SignalSet self;
  add(self, sig);
  mask_signals(SIG_UNBLOCK, &self, nullptr);
  // raise() refuses the C library's two signals; kill() does not, and in
  // a single-threaded process it reaches this thread before it returns.
  kill(getpid(), sig);
  _exit(128 + sig);  // not reached: the default action of sig ends the process
}

// Installs the handler of a terminating signal, and puts the old
// disposition back if the caller ignores the signal (nohup, a background
// job) or something else already handles it (a sanitizer's runtime). One
// call in the common case, where looking first would take two: a system
// call costs about a microsecond in a virtual machine, and there are some
// fifty signals. The caller holds every signal meanwhile, so an ignored
// signal that arrives in between is never caught: it waits, and putting
// SIG_IGN back discards it. True when the handler stays.
bool catch_signal(int sig, const struct sigaction& sa) {
  struct sigaction old = {};
  if (sigaction(sig, &sa, &old) != 0) return false;
  if (old.sa_handler == SIG_DFL) {
    add(caught, sig);
    return true;
  }
  sigaction(sig, &old, nullptr);
  return false;
}

// The C library refuses handlers for the signals it keeps for its threads
// (from 32 up to SIGRTMIN on Linux), but `kill -32` still ends a process
// by default. This program has no threads, so they get the handler of
// `model`, through the system call itself: its action as the kernel holds
// it, copied whole, so that no architecture's layout of it matters. As
// above, in one call each, and only where the action was still the
// default, which the kernel holds as all zeros.
void catch_library_signals(int model) {
#ifdef __linux__
  struct Action {
    alignas(16) unsigned char bytes[64] = {};  // more than any architecture's
    bool operator==(const Action&) const = default;
  };
  Action handler;
  if (syscall(SYS_rt_sigaction, model, nullptr, &handler, sizeof(posix::SignalSet)) != 0) return;
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
    Action old;
    if (syscall(SYS_rt_sigaction, sig, &handler, &old, sizeof(posix::SignalSet)) != 0) continue;
    if (old == Action{})
      add(caught, sig);
    else
      syscall(SYS_rt_sigaction, sig, &old, nullptr, sizeof(posix::SignalSet));
  }
#else
  (void)model;
#endif
}

}  // namespace

void posix::hold_caught_signals(SignalSet* before) { mask_signals(SIG_BLOCK, &caught, before); }
void posix::restore_signals(const SignalSet& before) { mask_signals(SIG_SETMASK, &before, nullptr); }

void init_process() {
  // Standard streams first, before anything opens a file.
  posix::fill_closed_standard_streams();
  // A closed pipe on standard output is the reader's choice, and a file
  // that reaches the size limit is a failed write like a full disk: both
  // are errors the report writer handles, not reasons to die.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  caught = {};
  struct sigaction sa = {};
  sa.sa_handler = end_run;
  sa.sa_flags = SA_RESETHAND;  // the handler ends the process by the default action
  sigfillset(&sa.sa_mask);     // one signal at a time: the first one decides
  const posix::SignalSet all = every_signal();
  posix::SignalSet before;
  mask_signals(SIG_BLOCK, &all, &before);
  int model = 0;  // a signal whose handler went in
  for (int sig = 1; sig < NSIG; ++sig)
    if (ends_the_run(sig) && catch_signal(sig, sa) && model == 0) model = sig;
  if (model != 0) catch_library_signals(model);
  mask_signals(SIG_SETMASK, &before, nullptr);
}

bool arm_cutback(Handle h, std::int64_t size, const char* failure, Error* err) {
  // An append-only or immutable file cannot be cut back: see to that
  // before a byte goes in, not when the cut is due.
  int flags = 0;
  if (ioctl(static_cast<int>(h), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    *err = EPERM;
    return false;
  }
  cutback_fd = static_cast<int>(h);
  cutback_size = static_cast<off_t>(size);
  cutback_failure = failure;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  stage = kArmed;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

void hold_signals() { mask_signals(SIG_BLOCK, &caught, nullptr); }

void settle(int status, const char* messages, std::size_t length) {
  last_words = messages;
  last_words_length = length;
  settled_status = status;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  stage = kSettled;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  mask_signals(SIG_UNBLOCK, &caught, nullptr);
  // Each write, and the count of what it took, happen with signals held,
  // so that the handler never writes a byte twice; and a write is made
  // only where standard error takes it without waiting. The waiting for
  // that happens with signals let in, so that a signal still ends a run
  // whose standard error nobody reads.
  while (last_words_said < last_words_length) {
    struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    posix::SignalSet before;
    mask_signals(SIG_BLOCK, &caught, &before);
    ssize_t put = 0;
    int failure = 0;
    if (poll(&p, 1, 0) == 1) {
      std::size_t said = last_words_said;
      put =
          write(STDERR_FILENO, last_words + said, std::min<std::size_t>(last_words_length - said, PIPE_BUF));
      if (put > 0) last_words_said = said + static_cast<std::size_t>(put);
      failure = put < 0 && errno != EINTR && errno != EAGAIN ? errno : 0;
    }
    mask_signals(SIG_SETMASK, &before, nullptr);
    if (failure != 0 || (put == 0 && p.revents != 0 && (p.revents & POLLOUT) == 0)) break;
  }
}

}  // namespace os
