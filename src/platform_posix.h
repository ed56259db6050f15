// What the POSIX platform's rooms share: platform_posix.cpp (files,
// streams and memory), platform_posix_signals.cpp (signals and settling),
// and the small files that each hold one way of doing a thing that
// systems do differently (platform_posix_<job>_<way>.cpp), of which the
// build takes the one this system has (cmake/platform-checks.cmake).
#pragma once

#include <signal.h>

#include <cstddef>

#include "platform_config.h"

namespace os::posix {

// Gives every closed standard stream (descriptor 0, 1 or 2) a stand-in that
// fails every write, so that no file the tool opens can take its place.
void fill_closed_standard_streams();

// A set of signals, as the calls that hold and let them in take it
// (platform_posix_sigmask_*.cpp).
#if THREADLIST_HAVE_RAW_SIGNAL_CALLS
// As the kernel takes it. The C library keeps two signals for its threads
// (32 and 33 on Linux with glibc, 32 to 34 with musl) and leaves them out
// of every sigset_t it hands the kernel; this program runs no threads, and
// for it they are more signals whose default ends the process, so it
// holds and lets in its signals through the system call itself.
struct SignalSet {
  static constexpr std::size_t kBits = 8 * sizeof(unsigned long);
  // 64 signals, or 128 on MIPS.
  unsigned long word[(NSIG - 1 + kBits - 1) / kBits] = {};
};
#else
struct SignalSet {
  sigset_t set;
  SignalSet() { sigemptyset(&set); }
};
#endif

// Every signal, including those the C library keeps for itself.
SignalSet every_signal();
void add_signal(SignalSet& set, int sig);
// Holds (SIG_BLOCK), lets in (SIG_UNBLOCK) or puts in place (SIG_SETMASK)
// the signals of `set`, and saves the mask it replaced in *old where old
// is not nullptr. Async-signal-safe.
void mask_signals(int how, const SignalSet* set, SignalSet* old);
// The highest signal number this system has.
int last_signal();
// Gives the signals that the C library keeps for its threads, and that
// still end a process by default, the handler that signal `model` has,
// where their action was the default, and adds them to `caught`. Nothing
// where the system keeps no such signals or cannot reach them.
void catch_library_signals(int model, SignalSet& caught);

// Blocks the terminating signals that the tool catches, and saves the mask
// they replaced in *before, for restore_signals to put back.
void hold_caught_signals(SignalSet* before);
void restore_signals(const SignalSet& before);

// True where the open file fd may only be appended to (or not changed at
// all), so that it cannot be cut back
// (platform_posix_appendonly_*.cpp).
bool only_appends(int fd);

// The system's text for err, or "error <number>" where it has none (a
// file system may return any number). `room` holds the number's text
// (platform_posix_errtext_*.cpp).
const char* describe_error(int err, char (&room)[32]);
// The same, from a signal handler: only async-signal-safe calls. It knows
// the texts of the errors that cutting a file back may end in once
// keep_texts_for_handler() has run; any other error reads as its number.
const char* describe_error_in_handler(int err, char (&room)[32]);
void keep_texts_for_handler();
// "error <number>", written into room.
const char* error_number(int err, char (&room)[32]);

}  // namespace os::posix
