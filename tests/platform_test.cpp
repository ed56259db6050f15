#include <gtest/gtest.h>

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

TEST(Platform, DirectoryIsNotAPage) {
  os::Error err = 0;
  EXPECT_EQ(os::open_page("/", &err), os::kNoHandle);
  EXPECT_EQ(err, EISDIR);
}

}  // namespace
