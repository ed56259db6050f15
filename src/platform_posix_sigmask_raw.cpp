// Signals held and let in through Linux's own system calls
// (rt_sigprocmask, rt_sigaction), which reach the signals that the C
// library keeps for its threads as well (platform_posix.h).
#include <sys/syscall.h>
#include <unistd.h>

#include "platform_posix.h"

namespace os {

// The kernel takes sets of exactly its own size: 8 bytes, or 16 on MIPS.
static_assert(sizeof(posix::SignalSet) * 8 >= NSIG - 1 && sizeof(posix::SignalSet) * 8 < NSIG - 1 + 64,
              "a signal set as the kernel takes it");

posix::SignalSet posix::every_signal() {
  SignalSet all;
  for (unsigned long& w : all.word) w = ~0ul;
  return all;
}

void posix::add_signal(SignalSet& set, int sig) {
  constexpr auto kBits = SignalSet::kBits;
  const auto bit = static_cast<std::size_t>(sig - 1);
  set.word[bit / kBits] |= 1ul << (bit % kBits);
}

void posix::mask_signals(int how, const SignalSet* set, SignalSet* old) {
  syscall(SYS_rt_sigprocmask, how, set, old, sizeof(SignalSet));
}

int posix::last_signal() { return NSIG - 1; }

// The C library refuses handlers for the signals it keeps for its threads
// (from Linux's first realtime signal, 32, up to the C library's SIGRTMIN),
// but `kill -32` still ends a process by default. This program has no
// threads, so they get the handler of `model`, through the system call
// itself: its action as the kernel holds it, copied whole, so that no
// architecture's layout of it matters. In one call each, and only where
// the action was still the default, which the kernel holds as all zeros:
// the old one is put back otherwise.
void posix::catch_library_signals(int model, SignalSet& caught) {
#ifdef __SIGRTMIN
  constexpr int kFirstRealtime = __SIGRTMIN;
#else
  constexpr int kFirstRealtime = 32;  // every Linux architecture's
#endif
  struct Action {
    alignas(16) unsigned char bytes[64] = {};  // more than any architecture's
    bool operator==(const Action&) const = default;
  };
  Action handler;
  if (syscall(SYS_rt_sigaction, model, nullptr, &handler, sizeof(SignalSet)) != 0) return;
  for (int sig = kFirstRealtime; sig < SIGRTMIN; ++sig) {
    Action old;
    if (syscall(SYS_rt_sigaction, sig, &handler, &old, sizeof(SignalSet)) != 0) continue;
    if (old == Action{})
      add_signal(caught, sig);
    else
      syscall(SYS_rt_sigaction, sig, &old, nullptr, sizeof(SignalSet));
  }
}

}  // namespace os
