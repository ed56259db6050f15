// The POSIX platform's files, streams and memory.
#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform_posix.h"

#if THREADLIST_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif

namespace os {

namespace {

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

// A file in dir that never has a name (Linux's O_TMPFILE); -1 with
// EOPNOTSUPP where the system or its file system cannot make one.
int nameless_file_in(const char* dir) {
#if THREADLIST_HAVE_O_TMPFILE
  return open_retrying(dir, O_TMPFILE | O_RDWR, 0600);
#else
  (void)dir;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Makes a new file from the template path (its name ending in XXXXXX),
// open for reading and writing and closed on exec.
int make_file_from_template(char* path) {
#if THREADLIST_HAVE_MKOSTEMP
  return mkostemp(path, O_CLOEXEC);
#else
  // The tool runs no threads, so no exec can come between the two calls.
  int fd = mkstemp(path);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// An unnamed file in dir: one without a name from the start where the
// system and the file system have that, else a fresh name that is
// removed at once. Between the two, terminating signals wait, so that no
// signal can leave the name behind.
int unnamed_file_in(const char* dir) {
  int fd = nameless_file_in(dir);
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
  posix::SignalSet before;
  posix::hold_caught_signals(&before);
  fd = make_file_from_template(path);
  int saved = errno;
  if (fd >= 0) unlink(path);
  posix::restore_signals(before);
  errno = saved;
  return off_standard_streams(fd);
}

}  // namespace

void posix::fill_closed_standard_streams() {
  // A stream opened read-only fails every write with EBADF, as a closed one
  // does.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
  }
}

void command_line(int*, char***) {}

char* allocate_buffers(std::size_t size, std::size_t backed, Error* err) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    *err = errno;
    return nullptr;
  }
  back_memory(static_cast<char*>(p), backed);
  return static_cast<char*>(p);
}

void back_memory(char* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  // madvise takes whole pages; the pages around [p, p + n) are the same
  // allocation's.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(p) + n;
  // Older kernels refuse; the pages come anyway.
  if (n > 0) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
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

// A signal handler runs on the thread it interrupts, so that a write and a
// cut-back never overlap.
std::ptrdiff_t write_armed(Handle h, const void* buf, std::size_t n, Error* err) {
  return write_some(h, buf, n, err);
}

bool seek_to(Handle h, std::int64_t offset, Error* err) {
  if (lseek(static_cast<int>(h), static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
  *err = errno;
  return false;
}

bool write_from(Handle h, std::int64_t at) {
  const int fd = static_cast<int>(h);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
  if (lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at)) return true;
  fcntl(fd, F_SETFL, flags);  // back to appending
  return false;
}

namespace {

// True when a copying call says it does not copy between these files at
// all, rather than that it failed to.
[[maybe_unused]] bool refused(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == EPERM;
}

// copy_file_range (Linux, FreeBSD 13 and later): -1 with ENOSYS where the
// system has no such call.
ssize_t copy_by_copy_file_range(int from, off_t* at, int to, std::size_t n) {
#if THREADLIST_HAVE_COPY_FILE_RANGE
  ssize_t got;
  do got = copy_file_range(from, at, to, nullptr, n, 0);
  while (got < 0 && errno == EINTR);
  return got;
#else
  (void)from, (void)at, (void)to, (void)n;
  errno = ENOSYS;
  return -1;
#endif
}

// Linux's sendfile, which copies between two file systems too (a spool in
// a tmpfs), and where a kernel before Linux 4.5 or a sandbox knows no
// copy_file_range: -1 with ENOSYS where the system has no such call.
ssize_t copy_by_sendfile(int from, off_t* at, int to, std::size_t n) {
#if THREADLIST_HAVE_SENDFILE
  ssize_t got;
  do got = sendfile(to, from, at, n);
  while (got < 0 && errno == EINTR);
  return got;
#else
  (void)from, (void)at, (void)to, (void)n;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// copy_file_range, and where the system refuses it, sendfile.
std::ptrdiff_t copy_range(Handle from, std::int64_t* at, Handle to, std::size_t n, Error* err) {
  off_t in = static_cast<off_t>(*at);
  ssize_t got = copy_by_copy_file_range(static_cast<int>(from), &in, static_cast<int>(to), n);
  if (got < 0 && refused(errno)) {
    in = static_cast<off_t>(*at);
    got = copy_by_sendfile(static_cast<int>(from), &in, static_cast<int>(to), n);
  }
  if (got < 0) {
    *err = errno;
    return -1;
  }
  *at = in;
  return got;
}

const CopyFn kCopyInside = THREADLIST_HAVE_COPY_FILE_RANGE || THREADLIST_HAVE_SENDFILE ? copy_range : nullptr;

namespace {

// lseek's SEEK_DATA or SEEK_HOLE from `at`; past the last data or hole
// (ENXIO), the file's end.
[[maybe_unused]] std::int64_t seek_for(Handle h, std::int64_t at, int whence) {
  off_t to = lseek(static_cast<int>(h), static_cast<off_t>(at), whence);
  if (to >= 0) return to;
  struct stat st;
  if (errno != ENXIO || fstat(static_cast<int>(h), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

#if defined(SEEK_DATA) && defined(SEEK_HOLE)
std::int64_t data_after(Handle h, std::int64_t at) { return seek_for(h, at, SEEK_DATA); }
std::int64_t hole_after(Handle h, std::int64_t at) { return seek_for(h, at, SEEK_HOLE); }
#else
std::int64_t data_after(Handle, std::int64_t) { return -1; }
std::int64_t hole_after(Handle, std::int64_t) { return -1; }
#endif

std::int64_t change_stamp(Handle h) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0) return -1;
#if THREADLIST_HAVE_ST_CTIM
  const struct timespec& changed = st.st_ctim;
#else
  const struct timespec& changed = st.st_ctimespec;
#endif
  return std::int64_t{changed.tv_sec} * 1000000000 + changed.tv_nsec;
}

std::int64_t regular_file_size(Handle h) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool is_broken_pipe(Error err) { return err == EPIPE; }

bool is_not_found(Error err) { return err == ENOENT; }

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

const char kMessageLineEnd[] = "\n";

const Error kNoProgress = EIO;
const Error kChangedMeanwhile = EBUSY;
const char* posix::error_number(int err, char (&room)[32]) {
  // "error " and the number, its digits written from the end.
  char* p = room + sizeof room - 1;
  *p = '\0';
  const bool negative = err < 0;
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(err) : static_cast<unsigned>(err);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  static const char kWord[] = "error ";
  p -= sizeof kWord - 1;
  std::memcpy(p, kWord, sizeof kWord - 1);
  return p;
}

const char* error_text(Error err) {
  static char room[32];
  return posix::describe_error(err, room);
}

}  // namespace os
