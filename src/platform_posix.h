// What the POSIX platform's two rooms share: platform_posix.cpp (files,
// streams and memory) and platform_posix_signals.cpp (signals and
// settling).
#pragma once

#include <signal.h>

namespace os::posix {

// Gives every closed standard stream (descriptor 0, 1 or 2) a stand-in that
// fails every write, so that no file the tool opens can take its place.
void fill_closed_standard_streams();

// Blocks the terminating signals that the tool catches, and saves the mask
// they replaced in *before, for sigprocmask(SIG_SETMASK, before) to put
// back.
void hold_caught_signals(sigset_t* before);

}  // namespace os::posix
