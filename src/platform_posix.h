// What the POSIX platform's two rooms share: platform_posix.cpp (files,
// streams and memory) and platform_posix_signals.cpp (signals and
// settling).
#pragma once

#include <signal.h>

#include <cstddef>

namespace os::posix {

// Gives every closed standard stream (descriptor 0, 1 or 2) a stand-in that
// fails every write, so that no file the tool opens can take its place.
void fill_closed_standard_streams();

// A set of signals as the kernel takes it. The C library keeps two signals
// for its threads (32 and 33 on Linux) and leaves them out of every
// sigset_t it hands the kernel; this program runs no threads, and for it
// they are two more signals whose default ends the process, so it holds
// and lets in its signals through the system call itself.
struct SignalSet {
  static constexpr std::size_t kBits = 8 * sizeof(unsigned long);
  // 64 signals, or 128 on MIPS.
  unsigned long word[(NSIG - 1 + kBits - 1) / kBits] = {};
};

// Blocks the terminating signals that the tool catches, and saves the mask
// they replaced in *before, for restore_signals to put back.
void hold_caught_signals(SignalSet* before);
void restore_signals(const SignalSet& before);

// The system's text for err, or "error <number>" where it has none (a
// file system may return any number). Only async-signal-safe calls: the
// signal handler uses it; `room` holds the number's text.
const char* describe_error(int err, char (&room)[32]);

}  // namespace os::posix
