// For a process that the tests fork: the signal state a shell gives the
// programs it starts, whatever the test program had in place.
#pragma once

#include <signal.h>

// Every signal's default action, and none held.
inline void default_signals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
