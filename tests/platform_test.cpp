#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform.h"

namespace {

void on_signal(int) {}

// A signal that interrupts a blocked read must not end the page early.
TEST(Platform, ReadIsRetriedWhenASignalInterruptsIt) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;  // no SA_RESTART: read() fails with EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      pthread_kill(reader, SIGUSR1);
    }
    if (write(fds[1], "data", 4) != 4) std::abort();
  });
  char buf[8];
  os::Error err = 0;
  std::ptrdiff_t got = os::read_some(fds[0], buf, sizeof buf, &err);
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(err, 0);
}

// Likewise a signal that interrupts a write blocked on a full pipe.
TEST(Platform, WriteIsRetriedWhenASignalInterruptsIt) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char fill[4096] = {};
  while (write(fds[1], fill, sizeof fill) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);  // full, and blocking again
  pthread_t writer = pthread_self();
  std::thread reader([&] {
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      pthread_kill(writer, SIGUSR1);
    }
    while (read(fds[0], fill, sizeof fill) == sizeof fill) {
    }
  });
  os::Error err = 0;
  std::ptrdiff_t put = os::write_some(fds[1], "x", 1, &err);
  close(fds[1]);
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  close(fds[0]);
  EXPECT_EQ(put, 1);
  EXPECT_EQ(err, 0);
}

TEST(Platform, DirectoryIsNotAPage) {
  os::Error err = 0;
  EXPECT_EQ(os::open_page("/", &err), os::kNoHandle);
  EXPECT_EQ(err, EISDIR);
}

}  // namespace
