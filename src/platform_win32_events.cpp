// The Windows platform's console events and settling: how Ctrl-C,
// Ctrl-Break and the console closing end the run at each stage of its
// report (platform.h).
#include <windows.h>

#include <atomic>

#include "platform.h"
#include "platform_win32.h"

namespace os {

namespace {

// Where the report stands (see platform.h). The console handler runs on
// a thread of its own, so every write to the armed file holds this lock
// shared, and the handler takes it exclusively: once it has it, no write
// is in flight and none can start. Holding the signals is holding the
// lock exclusively on the main thread, until the run settles.
SRWLOCK state_lock = SRWLOCK_INIT;
enum Stage : int { kCollecting, kArmed, kSettled };
std::atomic<int> stage{kCollecting};
std::atomic<int> settled_status{0};
HANDLE cutback_writer = INVALID_HANDLE_VALUE;  // the armed file, opened for writing anywhere
std::int64_t cutback_size = 0;
bool held = false;  // the main thread holds state_lock exclusively

// Ctrl-C, Ctrl-Break and the console closing end the run as the report's
// stage says; the process ends with STATUS_CONTROL_C_EXIT, as an
// interrupted console program does, unless the run has settled. Other
// events (log-off, shutdown) are not for a console program to act on.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  AcquireSRWLockExclusive(&state_lock);
  if (stage.load() == kSettled) ExitProcess(static_cast<UINT>(settled_status.load()));
  if (stage.load() == kArmed) {
    Error ignored = 0;
    win32::set_end(cutback_writer, cutback_size, &ignored);
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

// The console handler under a name that a Windows test can call, to play
// the console events that Wine cannot send.
extern "C" BOOL WINAPI threadlist_console_event(DWORD event) { return on_console_event(event); }

void init_process() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool arm_cutback(Handle h, std::int64_t size, const char*, Error* err) {
  // A file that refuses a handle that may write anywhere cannot be cut
  // back.
  HANDLE writer = win32::writer_for(h);
  if (writer == INVALID_HANDLE_VALUE) {
    *err = static_cast<Error>(GetLastError());
    return false;
  }
  cutback_writer = writer;
  cutback_size = size;
  stage.store(kArmed);
  return true;
}

void hold_signals() {
  if (held) return;
  AcquireSRWLockExclusive(&state_lock);
  held = true;
}

void settle(int status, const char* messages, std::size_t length) {
  settled_status.store(status);
  stage.store(kSettled);
  if (held) ReleaseSRWLockExclusive(&state_lock);
  held = false;
  Error ignored = 0;
  for (std::size_t said = 0; said < length;) {
    std::ptrdiff_t put = write_some(standard_error(), messages + said, length - said, &ignored);
    if (put <= 0) break;
    said += static_cast<std::size_t>(put);
  }
}

// The main thread holds state_lock exclusively from hold_signals until it
// settles: a write there needs no guard, and must not wait for itself.
std::ptrdiff_t write_armed(Handle h, const void* buf, std::size_t n, Error* err) {
  if (held) return write_some(h, buf, n, err);
  AcquireSRWLockShared(&state_lock);
  std::ptrdiff_t put = write_some(h, buf, n, err);
  ReleaseSRWLockShared(&state_lock);
  return put;
}

}  // namespace os
