#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "platform_posix.h"

namespace {

void on_signal(int) {}

// While alive, SIGUSR1 runs a handler installed without SA_RESTART, so a
// blocked read() or write() it interrupts fails with EINTR.
struct InterruptingSignal {
  struct sigaction old;
  InterruptingSignal() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// A child process that interrupts this one a few times while it blocks,
// then runs `unblock` to let it finish. It closes its copy of `unused`,
// the pipe's end that this process uses, so that it never waits on
// itself. A process, not a thread: qemu-i386 keeps one table of
// thread-local storage descriptors for all the threads of a program, so
// once another thread has set up its own, the interrupted thread returns
// from the handler with that thread's storage in place of its own.
template <typename F>
pid_t interrupt_then(int unused, F unblock) {
  pid_t target = getpid();
  pid_t child = fork();
  if (child == 0) {
    close(unused);
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      kill(target, SIGUSR1);
    }
    unblock();
    _exit(0);
  }
  return child;
}

// A signal that interrupts a blocked read must not end the page early.
TEST(Platform, ReadIsRetriedWhenASignalInterruptsIt) {
  InterruptingSignal signal;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t writer = interrupt_then(fds[0], [&] {
    if (write(fds[1], "data", 4) != 4) std::abort();
  });
  ASSERT_GT(writer, 0);
  close(fds[1]);  // a writer that died leaves the read at the pipe's end, not waiting
  char buf[8];
  os::Error err = 0;
  std::ptrdiff_t got = os::read_some(fds[0], buf, sizeof buf, &err);
  waitpid(writer, nullptr, 0);
  close(fds[0]);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(err, 0);
}

// Likewise a signal that interrupts a write blocked on a full pipe.
TEST(Platform, WriteIsRetriedWhenASignalInterruptsIt) {
  InterruptingSignal signal;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char fill[4096] = {};
  while (write(fds[1], fill, sizeof fill) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);  // full, and blocking again
  pid_t reader = interrupt_then(fds[1], [&] {
    char drain[4096];
    while (read(fds[0], drain, sizeof drain) == sizeof drain) {
    }
  });
  ASSERT_GT(reader, 0);
  os::Error err = 0;
  std::ptrdiff_t put = os::write_some(fds[1], "x", 1, &err);
  close(fds[1]);
  waitpid(reader, nullptr, 0);
  close(fds[0]);
  EXPECT_EQ(put, 1);
  EXPECT_EQ(err, 0);
}

// Sizes and offsets past 4 GiB, on a sparse file: measuring it, reading
// from past the mark, and cutting it back there, as the report and the
// page need. A 32-bit build without 64-bit file offsets cannot measure
// the file (EOVERFLOW), or wraps the offsets.
TEST(Platform, FilesOver4GiB) {
  char path[] = "/tmp/threadlist-large-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::int64_t big = (std::int64_t{5} << 30) + 123;
  os::Error err = 0;
  os::Handle report = os::open_report(path, &err);
  ASSERT_NE(report, os::kNoHandle) << os::error_text(err);
  ASSERT_TRUE(os::truncate_file(report, big, &err)) << os::error_text(err);
  ASSERT_EQ(os::write_some(report, "tail", 4, &err), 4) << os::error_text(err);
  std::int64_t size = -1;
  EXPECT_TRUE(os::file_size(report, &size, &err)) << os::error_text(err);
  EXPECT_EQ(size, big + 4);
  os::Handle page = os::open_page(path, &err);
  ASSERT_NE(page, os::kNoHandle) << os::error_text(err);
  EXPECT_EQ(os::regular_file_size(page), big + 4);
  char buf[8] = {};
  EXPECT_TRUE(os::seek_to(page, big, &err)) << os::error_text(err);
  EXPECT_EQ(os::read_some(page, buf, sizeof buf, &err), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  EXPECT_TRUE(os::truncate_file(report, big - 1, &err)) << os::error_text(err);
  EXPECT_TRUE(os::file_size(report, &size, &err));
  EXPECT_EQ(size, big - 1);
  os::close_file(page, &err);
  os::close_file(report, &err);
  unlink(path);
}

// The system's own text for an error, and where it has none (a file system
// may return any number) the number, the same from a signal handler once
// the texts it may need are kept.
TEST(Platform, ErrorTextIsTheSystemsOrTheNumber) {
  struct Case {
    int err;
    std::string text;  // "" for the C library's own
  };
  const Case cases[] = {{EIO, ""}, {EPERM, ""}, {ENOSPC, ""}, {200, "error 200"}, {-3, "error -3"}};
  os::posix::keep_texts_for_handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string expected = c.text.empty() ? std::strerror(c.err) : c.text;
    EXPECT_EQ(os::error_text(c.err), expected);
    char room[32];
    const bool cut_error = c.err == EIO || c.err == EPERM || c.err == ENOSPC;
    EXPECT_EQ(os::posix::describe_error_in_handler(c.err, room), cut_error ? expected : c.text);
  }
}

TEST(Platform, DirectoryIsNotAPage) {
  os::Error err = 0;
  EXPECT_EQ(os::open_page("/", &err), os::kNoHandle);
  EXPECT_EQ(err, EISDIR);
}

}  // namespace
