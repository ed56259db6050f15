// The POSIX platform's files, streams and memory.
#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform_posix.h"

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
  posix::SignalSet before;
  posix::hold_caught_signals(&before);
  fd = mkostemp(path, O_CLOEXEC);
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

// True when copy_file_range says it does not copy between these files at
// all, rather than that it failed to.
bool refused(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == EPERM;
}

}  // namespace

// copy_file_range, and where the system refuses it, sendfile: it copies
// between two file systems too (a spool in a tmpfs), and where a kernel
// before Linux 4.5 or a sandbox knows no copy_file_range.
std::ptrdiff_t copy_range(Handle from, std::int64_t* at, Handle to, std::size_t n, Error* err) {
  loff_t in = static_cast<loff_t>(*at);
  ssize_t got;
  do got = copy_file_range(static_cast<int>(from), &in, static_cast<int>(to), nullptr, n, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0 && refused(errno)) {
    off_t sent = static_cast<off_t>(*at);
    do got = sendfile(static_cast<int>(to), static_cast<int>(from), &sent, n);
    while (got < 0 && errno == EINTR);
    in = sent;
  }
  if (got < 0) {
    *err = errno;
    return -1;
  }
  *at = in;
  return got;
}

namespace {

// lseek's SEEK_DATA or SEEK_HOLE from `at`; past the last data or hole
// (ENXIO), the file's end.
std::int64_t seek_for(Handle h, std::int64_t at, int whence) {
  off_t to = lseek(static_cast<int>(h), static_cast<off_t>(at), whence);
  if (to >= 0) return to;
  struct stat st;
  if (errno != ENXIO || fstat(static_cast<int>(h), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

std::int64_t data_after(Handle h, std::int64_t at) { return seek_for(h, at, SEEK_DATA); }
std::int64_t hole_after(Handle h, std::int64_t at) { return seek_for(h, at, SEEK_HOLE); }

std::int64_t change_stamp(Handle h) {
  struct stat st;
  if (fstat(static_cast<int>(h), &st) != 0) return -1;
  return std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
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
const char* posix::describe_error(int err, char (&room)[32]) {
  if (const char* text = strerrordesc_np(err)) return text;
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
