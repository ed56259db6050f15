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

// A thread that interrupts `target` a few times while it blocks, then
// runs `unblock` to let it finish.
template <typename F>
std::thread interrupt_then(pthread_t target, F unblock) {
  return std::thread([target, unblock] {
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      pthread_kill(target, SIGUSR1);
    }
    unblock();
  });
}

// A signal that interrupts a blocked read must not end the page early.
TEST(Platform, ReadIsRetriedWhenASignalInterruptsIt) {
  InterruptingSignal signal;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer = interrupt_then(pthread_self(), [&] {
    if (write(fds[1], "data", 4) != 4) std::abort();
  });
  char buf[8];
  os::Error err = 0;
  std::ptrdiff_t got = os::read_some(fds[0], buf, sizeof buf, &err);
  writer.join();
  close(fds[0]);
  close(fds[1]);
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
  std::thread reader = interrupt_then(pthread_self(), [&] {
    char drain[4096];
    while (read(fds[0], drain, sizeof drain) == sizeof drain) {
    }
  });
  os::Error err = 0;
  std::ptrdiff_t put = os::write_some(fds[1], "x", 1, &err);
  close(fds[1]);
  reader.join();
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
