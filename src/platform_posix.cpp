// The platform layer on POSIX systems.
#include "platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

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
sigset_t caught;  // the signals the tool has a handler for
// The messages the run settled with, and how much of them went out.
const char* last_words = nullptr;
std::size_t last_words_length = 0;
volatile std::size_t last_words_said = 0;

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
// SIGTERM...). Only async-signal-safe calls: ftruncate, write, sigaction,
// sigprocmask, raise, _exit.
void end_run(int sig) {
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
      char text[256] = "threadlist: out.txt: cannot cut back to its earlier length: ";
      std::size_t n = std::strlen(text);
      const char* reason = strerrordesc_np(errno);
      std::size_t m = std::min(std::strlen(reason), sizeof text - n - 1);
      std::memcpy(text + n, reason, m);
      text[n + m] = '\n';
      say_in_handler(text, n + m + 1);
    }
  }
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of sig ends the process
}

// Moves a descriptor that landed on 0, 1 or 2 above them. That happens
// only where a closed standard stream could not be filled.
int off_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return off_standard_streams(fd);
}

// An unnamed file in dir: O_TMPFILE where the file system has it, else a
// fresh name that is removed at once. Between the two, terminating
// signals wait, so that no signal can leave the name behind.
int unnamed_file_in(const char* dir) {
  int fd = open_retrying(dir, O_TMPFILE | O_RDWR, 0600);
  if (fd >= 0 || errno == EACCES || errno == EROFS || errno == ENOSPC || errno == EDQUOT) return fd;
  char path[4096];
  std::size_t n = std::strlen(dir);
  static const char kName[] = "/.threadlist-spool-XXXXXX";
  if (n + sizeof kName > sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(path, dir, n);
  std::memcpy(path + n, kName, sizeof kName);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &caught, &before);
  fd = mkostemp(path, O_CLOEXEC);
  int saved = errno;
  if (fd >= 0) unlink(path);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return off_standard_streams(fd);
}

// Installs the handler of a terminating signal, unless the caller ignores
// it (nohup, a background job) or something else already handles it (a
// sanitizer's runtime): the old disposition is looked at first, so an
// ignored signal is never caught, not even for a moment.
void catch_signal(int sig, const struct sigaction& sa) {
  struct sigaction old = {};
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  if (sigaction(sig, &sa, nullptr) == 0) sigaddset(&caught, sig);
}

}  // namespace

void init_process() {
  // Standard streams first, before anything opens a file. A stream opened
  // read-only fails every write with EBADF, as a closed one does.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
  }
  // A closed pipe on standard output is the reader's choice, and a file
  // that reaches the size limit is a failed write like a full disk: both
  // are errors the report writer handles, not reasons to die.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&caught);
  struct sigaction sa = {};
  sa.sa_handler = end_run;
  sigfillset(&sa.sa_mask);  // one signal at a time: the first one decides
  for (int sig = 1; sig < NSIG; ++sig)
    if (ends_the_run(sig)) catch_signal(sig, sa);
}

bool arm_cutback(Handle h, std::int64_t size, Error* err) {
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
  std::atomic_signal_fence(std::memory_order_seq_cst);
  stage = kArmed;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

void hold_signals() { sigprocmask(SIG_BLOCK, &caught, nullptr); }

void settle(int status, const char* messages, std::size_t length) {
  last_words = messages;
  last_words_length = length;
  settled_status = status;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  stage = kSettled;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
  // Each write, and the count of what it took, happen with signals held,
  // so that the handler never writes a byte twice; and a write is made
  // only where standard error takes it without waiting. The waiting for
  // that happens with signals let in, so that a signal still ends a run
  // whose standard error nobody reads.
  while (last_words_said < last_words_length) {
    struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    sigset_t before;
    sigprocmask(SIG_BLOCK, &caught, &before);
    ssize_t put = 0;
    int failure = 0;
    if (poll(&p, 1, 0) == 1) {
      std::size_t said = last_words_said;
      put =
          write(STDERR_FILENO, last_words + said, std::min<std::size_t>(last_words_length - said, PIPE_BUF));
      if (put > 0) last_words_said = said + static_cast<std::size_t>(put);
      failure = put < 0 && errno != EINTR && errno != EAGAIN ? errno : 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (failure != 0 || (put == 0 && p.revents != 0 && (p.revents & POLLOUT) == 0)) break;
  }
}

void command_line(int*, char***) {}

char* allocate_buffers(std::size_t size, std::size_t backed, Error* err) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    *err = errno;
    return nullptr;
  }
#ifdef MADV_POPULATE_WRITE
  if (backed > 0) madvise(p, backed, MADV_POPULATE_WRITE);  // older kernels refuse; the pages come anyway
#else
  (void)backed;
#endif
  return static_cast<char*>(p);
}

bool executable_path(char* buf, std::size_t capacity) {
  if (capacity == 0) return false;
  ssize_t n = readlink("/proc/self/exe", buf, capacity - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

Handle open_page(const char* path, Error* err) {
  int fd = open_retrying(path, O_RDONLY);
  if (fd < 0) {
    *err = errno;
    return kNoHandle;
  }
  // Linux lets a directory be opened for reading; the tool does not.
  struct stat st;
  Error failed = 0;
  if (fstat(fd, &st) != 0)
    failed = errno;
  else if (S_ISDIR(st.st_mode))
    failed = EISDIR;
  if (failed != 0) {
    close(fd);
    *err = failed;
    return kNoHandle;
  }
  return fd;
}

Handle open_report(const char* path, Error* err, bool create) {
  int fd = open_retrying(path, O_WRONLY | O_APPEND | (create ? O_CREAT : 0), 0666);
  if (fd < 0) *err = errno;
  return fd < 0 ? kNoHandle : fd;
}

Handle create_spool(const char** name, Error* err) {
  static char here[4096];
  *name = getcwd(here, sizeof here) != nullptr ? here : ".";
  int fd = unnamed_file_in(".");
  if (fd >= 0) return fd;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
  *name = tmp;
  fd = unnamed_file_in(tmp);
  if (fd < 0) *err = errno;
  return fd >= 0 ? fd : kNoHandle;
}

Handle standard_output() { return STDOUT_FILENO; }
Handle standard_error() { return STDERR_FILENO; }

bool is_terminal(Handle h) { return isatty(static_cast<int>(h)) == 1; }

std::ptrdiff_t read_some(Handle h, void* buf, std::size_t n, Error* err) {
  ssize_t got;
  do got = read(static_cast<int>(h), buf, n);
  while (got < 0 && errno == EINTR);
  if (got < 0) *err = errno;
  return got;
}

std::ptrdiff_t write_some(Handle h, const void* buf, std::size_t n, Error* err) {
  ssize_t put;
  do put = write(static_cast<int>(h), buf, n);
  while (put < 0 && errno == EINTR);
  if (put < 0) *err = errno;
  return put;
}

bool seek_to(Handle h, std::int64_t offset, Error* err) {
  if (lseek(static_cast<int>(h), static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
  *err = errno;
  return false;
}

std::int64_t regular_file_size(Handle h) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool is_broken_pipe(Error err) { return err == EPIPE; }

bool lock_exclusive(Handle h, Error* err) {
  int rc;
  do rc = flock(static_cast<int>(h), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) *err = errno;
  return rc == 0;
}

bool file_size(Handle h, std::int64_t* size, Error* err) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0) {
    *err = errno;
    return false;
  }
  *size = st.st_size;
  return true;
}

bool truncate_file(Handle h, std::int64_t size, Error* err) {
  int rc;
  do rc = ftruncate(static_cast<int>(h), static_cast<off_t>(size));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) *err = errno;
  return rc == 0;
}

bool close_file(Handle h, Error* err) {
  if (close(static_cast<int>(h)) == 0) return true;
  *err = errno;
  return false;
}

const char kLineEnd[] = "\n";

const Error kNoProgress = EIO;
const Error kChangedMeanwhile = EBUSY;
const char* error_text(Error err) { return std::strerror(err); }

}  // namespace os
