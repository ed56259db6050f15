// Deadlines for unit tests, which drive the report, the scanner and the
// signal handling in their own process or in a forked child. A fault that
// makes them spin or wait for ever must fail the test in seconds, and say
// which one, rather than leave it to CTest's TIMEOUT.
//
// A deadline is kept by a watchdog: a process of its own, not a timer or
// a thread. The code under test may hold every signal for good, or handle
// SIGALRM as the tool does; a thread would share the process's fate, and
// under qemu-i386 it would change a signal handler's thread-local
// storage. The watchdog dies with the process it watches.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "default_signals.h"
#include "system.h"

namespace deadline {

// How long one unit test may take: a sixth of what CTest gives it, where
// every one takes a small part of a second.
constexpr double kSeconds = THREADLIST_TEST_TIMEOUT / 6.0;

// The processes that `pid` started, and theirs, as /proc lists them.
inline void descendants(pid_t pid, std::vector<pid_t>& found) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) {
    found.push_back(child);
    descendants(child, found);
  }
}

// Starts a watchdog that, unless called off first, says on standard error
// that `what` is still running after `seconds`, and kills this process
// and every process it started (which would otherwise go on spinning).
// Returns the watchdog, or -1 where none could start.
inline pid_t start(double seconds, const std::string& what) {
  const pid_t watched = getpid();
  const std::string message = "\n" + what + ": still running after " + std::to_string(std::lround(seconds)) +
                              " s, so it spins or waits for ever: ended by its deadline\n";
  const pid_t watchdog = fork();
  if (watchdog != 0) return watchdog;
  if (!test_system::die_with_parent(watched)) _exit(0);
  // The watched process may have handlers of the tool's own in place, and
  // signals held.
  default_signals();
  const double whole = std::floor(seconds);
  struct timespec left = {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  if (write(2, message.data(), message.size()) < 0) {
  }
  kill(watched, SIGSTOP);
  std::vector<pid_t> all;
  descendants(watched, all);
  for (pid_t pid : all)
    if (pid != getpid()) kill(pid, SIGKILL);
  kill(watched, SIGKILL);
  _exit(0);
}

// Calls off a watchdog that start() returned.
inline void call_off(pid_t watchdog) {
  if (watchdog <= 0) return;
  kill(watchdog, SIGKILL);
  waitpid(watchdog, nullptr, 0);
}

// A deadline for the scope it lives in.
struct Scope {
  pid_t watchdog;
  Scope(double seconds, const std::string& what) : watchdog(start(seconds, what)) {}
  ~Scope() { call_off(watchdog); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Gives every test of the program a deadline of kSeconds.
class EveryTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& test) override {
    watchdog_ = start(kSeconds, std::string(test.test_suite_name()) + "." + test.name());
  }
  void OnTestEnd(const testing::TestInfo&) override {
    call_off(watchdog_);
    watchdog_ = -1;
  }
  pid_t watchdog_ = -1;
};

}  // namespace deadline
