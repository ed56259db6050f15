// The POSIX platform's signals and settling: how a terminating signal ends
// the run at each stage of its report (platform.h).
#include <fcntl.h>
#include <poll.h>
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
// so that they come back as write errors. The systems that have SIGINFO
// (macOS, the BSDs) ignore it by default, and SIGIO with it, which Linux
// does not. (FreeBSD's SIGTHR and SIGLIBRT end a process by default: they
// are caught where the C library lets them be.)
bool ends_the_run(int sig) {
  switch (sig) {
#ifdef SIGINFO
    case SIGINFO:
    case SIGIO:
#endif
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

using posix::mask_signals;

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
// the mask's call, kill, getpid, _exit, strlen, and the error texts kept
// for a handler.
void end_run(int sig) {
  // One signal at a time: the first one decides. The handler's mask holds
  // all but the C library's own, which this holds too where it can.
  const posix::SignalSet all = posix::every_signal();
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
      const char* reason = posix::describe_error_in_handler(errno, room);
      say_in_handler(cutback_failure, std::strlen(cutback_failure));
      say_in_handler(reason, std::strlen(reason));
      say_in_handler(kMessageLineEnd, std::strlen(kMessageLineEnd));
    }
  }
  posix::SignalSet self;
  posix::add_signal(self, sig);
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
    posix::add_signal(caught, sig);
    return true;
  }
  sigaction(sig, &old, nullptr);
  return false;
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
  const posix::SignalSet all = posix::every_signal();
  posix::SignalSet before;
  mask_signals(SIG_BLOCK, &all, &before);
  int model = 0;  // a signal whose handler went in
  for (int sig = 1, last = posix::last_signal(); sig <= last; ++sig)
    if (ends_the_run(sig) && catch_signal(sig, sa) && model == 0) model = sig;
  if (model != 0) posix::catch_library_signals(model, caught);
  mask_signals(SIG_SETMASK, &before, nullptr);
}

bool arm_cutback(Handle h, std::int64_t size, const char* failure, Error* err) {
  // An append-only or immutable file cannot be cut back: see to that
  // before a byte goes in, not when the cut is due.
  if (posix::only_appends(static_cast<int>(h))) {
    *err = EPERM;
    return false;
  }
  posix::keep_texts_for_handler();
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
