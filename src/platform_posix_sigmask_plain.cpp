// Signals held and let in through sigprocmask and sigaction, as every
// POSIX system has them. The signals that a C library keeps for its
// threads stay its own.
#include <signal.h>

#include "platform_posix.h"

namespace os {

posix::SignalSet posix::every_signal() {
  SignalSet all;
  sigfillset(&all.set);
  return all;
}

void posix::add_signal(SignalSet& set, int sig) { sigaddset(&set.set, sig); }

void posix::mask_signals(int how, const SignalSet* set, SignalSet* old) {
  sigprocmask(how, set != nullptr ? &set->set : nullptr, old != nullptr ? &old->set : nullptr);
}

// Realtime signals may lie past NSIG (FreeBSD's go up to 126, past an NSIG
// of 32).
int posix::last_signal() {
#ifdef SIGRTMAX
  return SIGRTMAX > NSIG - 1 ? SIGRTMAX : NSIG - 1;
#else
  return NSIG - 1;
#endif
}

void posix::catch_library_signals(int, SignalSet&) {}

}  // namespace os
