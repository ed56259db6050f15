// The platform layer on POSIX systems.
#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace os {

namespace {

// The report to cut back if an interrupt comes: set before `armed`, read
// by the handler only while `armed` is set.
volatile std::sig_atomic_t armed = 0;
int cutback_fd = -1;
off_t cutback_size = 0;

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Cuts the report back if asked to, then dies of the same signal, so that
// the shell sees an interrupted program (status 130, 143, 129). Only
// async-signal-safe calls: ftruncate, sigaction, sigprocmask, raise.
void on_interrupt(int sig) {
  if (armed) {
    while (ftruncate(cutback_fd, cutback_size) != 0 && errno == EINTR) {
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
  _exit(128 + sig);  // not reached: the default action of these signals ends the process
}

// The view that call_guarded protects, and where a fault in it returns to.
std::uintptr_t view_begin = 0;
std::uintptr_t view_end = 0;
sigjmp_buf* volatile guard = nullptr;

// A read from a mapped page that the file no longer backs. Inside a
// guarded call, it abandons the call; anywhere else it is a fault like any
// other, which the default action turns into a crash.
void on_bus_error(int, siginfo_t* info, void*) {
  auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (guard != nullptr && at >= view_begin && at < view_end) siglongjmp(*guard, 1);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &dfl, nullptr);  // the access runs again, and ends the process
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
// fresh name that is removed at once.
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
  fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return off_standard_streams(fd);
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
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kInterrupts) sigaddset(&sa.sa_mask, sig);
  for (int sig : kInterrupts) {
    // A signal the caller ignores (nohup, a background job) stays ignored,
    // from the start: it is looked at before the handler goes in.
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

void arm_cutback(Handle h, std::int64_t size) {
  cutback_fd = static_cast<int>(h);
  cutback_size = static_cast<off_t>(size);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void disarm_cutback() {
  armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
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

Handle open_report(const char* path, Error* err) {
  int fd = open_retrying(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0) *err = errno;
  return fd < 0 ? kNoHandle : fd;
}

Handle create_spool(Error* err) {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
  int fd = unnamed_file_in(".");
  if (fd >= 0) return fd;
  *err = errno;
  fd = unnamed_file_in(tmp);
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

std::int64_t mappable_size(Handle h) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

const char* map_file(Handle h, std::int64_t offset, std::size_t length, Error* err) {
  static bool handler_installed = false;
  if (!handler_installed) {
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // left by a jump, the handler leaves nothing blocked
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
    handler_installed = true;
  }
  int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
  flags |= MAP_POPULATE;
#endif
  void* p = mmap(nullptr, length, PROT_READ, flags, static_cast<int>(h), static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    *err = errno;
    return nullptr;
  }
  view_begin = reinterpret_cast<std::uintptr_t>(p);
  view_end = view_begin + length;
  return static_cast<const char*>(p);
}

void unmap_file(const char* view, std::size_t length) {
  if (reinterpret_cast<std::uintptr_t>(view) == view_begin) view_begin = view_end = 0;
  munmap(const_cast<char*>(view), length);
}

bool call_guarded(void (*fn)(void*), void* arg) {
  sigjmp_buf here;
  sigjmp_buf* const outer = guard;
  if (sigsetjmp(here, 0) != 0) {
    guard = outer;
    return false;
  }
  guard = &here;
  fn(arg);
  guard = outer;
  return true;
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
const Error kShrank = 0x10001;  // beyond every errno value

const char* error_text(Error err) {
  if (err == kShrank) return "the file shrank while it was read";
  return std::strerror(err);
}

}  // namespace os
