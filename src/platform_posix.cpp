// The platform layer on POSIX systems.
#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace os {

void init_process() {
  // A closed pipe on standard output is the reader's choice, not a crash:
  // write() then fails with EPIPE and the report writer decides.
  std::signal(SIGPIPE, SIG_IGN);
}

void command_line(int*, char***) {}

char* allocate_buffers(std::size_t size, Error* err) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
  flags |= MAP_POPULATE;
#endif
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p != MAP_FAILED) return static_cast<char*>(p);
  *err = errno;
  return nullptr;
}

bool executable_path(char* buf, std::size_t capacity) {
  if (capacity == 0) return false;
  ssize_t n = readlink("/proc/self/exe", buf, capacity - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

Handle open_page(const char* path, Error* err) {
  int fd;
  do fd = open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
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
  int fd;
  do fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) *err = errno;
  return fd < 0 ? kNoHandle : fd;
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
