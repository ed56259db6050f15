// What the operating system provides: files, standard streams, locks,
// interrupts and error texts. One implementation per system; nothing else
// in the tool knows which system it runs on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// An open file or stream: a file descriptor, or a Windows HANDLE.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// A system error code (errno, or GetLastError() on Windows).
using Error = int;

// The signatures of read_some, write_some, close_file, create_spool and
// copy_range, so that callers can take them through a seam that tests
// replace.
using ReadFn = std::ptrdiff_t (*)(Handle, void*, std::size_t, Error*);
using WriteFn = std::ptrdiff_t (*)(Handle, const void*, std::size_t, Error*);
using CloseFn = bool (*)(Handle, Error*);
using CreateFn = Handle (*)(const char** name, Error*);
using CopyFn = std::ptrdiff_t (*)(Handle, std::int64_t*, Handle, std::size_t, Error*);

// Prepares the process; call it first.
// - A standard stream (descriptor 0, 1 or 2) that is closed gets a stand-in
//   that fails every write, so no file the tool opens can take its place.
// - A write to a closed pipe, or past the file-size limit, fails with an
//   error instead of killing the process.
// - Every signal that ends a process by default (Ctrl-C, kill, a hangup,
//   Ctrl-\, SIGUSR1, a CPU limit, ...; on Windows Ctrl-C, Ctrl-Break and
//   the console closing) ends the run as the stage of its report below
//   says. A signal that the caller ignores stays ignored.
void init_process();

// The stages of the report, and what a terminating signal does in each:
// - collecting (from the start): the run dies of the signal; out.txt has
//   none of its bytes yet.
// - armed (arm_cutback): the section is going into out.txt, and every
//   byte past `size` is this run's own. The file is cut back to size
//   bytes, then the run dies of the signal.
// - held (hold_signals): the signal waits until the run settles.
// - settled (settle): the run has done what it set out to do, and ends with
//   the status it settled on, as if it had finished.
// arm_cutback returns false, and arms nothing, where the file cannot be
// cut back (it may only be appended to); *err then says why. Where a cut
// fails when it is due, `failure` goes to standard error, followed by the
// system's reason and a line end; it must stay valid until the process
// ends. While armed, the file is written with write_armed.
bool arm_cutback(Handle h, std::int64_t size, const char* failure, Error* err);
void hold_signals();
// Settles the run on `status`, lets in the signals held meanwhile, and
// writes `messages` to standard error. A signal that comes before they are
// all written ends the run with that status, once standard error has
// taken what it can take without waiting. `messages` must stay valid
// until the process ends.
void settle(int status, const char* messages, std::size_t length);

// Replaces the C runtime's arguments with the system's own reading of the
// command line, in UTF-8, where the two differ (Windows). Wildcards are
// never expanded.
void command_line(int* argc, char*** argv);

// Memory for the run's buffers, zeroed. The first `backed` bytes are
// backed by pages up front, so that touching them costs no page faults
// one by one; the rest get pages as they are first touched. nullptr on
// failure. The process's end releases it.
char* allocate_buffers(std::size_t size, std::size_t backed, Error* err);

// Backs [p, p + n) of memory from allocate_buffers by pages now, in one go,
// where a page fault for each page would cost more. A hint: where the
// system cannot, the pages still come as they are touched.
void back_memory(char* p, std::size_t n);

// Writes the running executable's full path, as the system reports it,
// into buf with a NUL after it. Returns false if the system cannot say.
bool executable_path(char* buf, std::size_t capacity);

// Opens an existing file for reading. A directory is an open failure.
Handle open_page(const char* path, Error* err);

// Opens a file for appending, creating it empty if missing (unless
// `create` is false) and never truncating it: every write lands at the
// file's current end.
Handle open_report(const char* path, Error* err, bool create = true);

// Creates a file without a name for reading and writing, in the current
// folder, or in the system's temporary folder where the current folder
// takes no new files. It vanishes when closed or when the process ends,
// whatever ends it. *name is set to the folder it is in, or on failure to
// the last folder tried.
Handle create_spool(const char** name, Error* err);

Handle standard_output();
Handle standard_error();

// True when h is a terminal (a console on Windows).
bool is_terminal(Handle h);

// Reads up to n bytes, retrying interrupted calls. Returns the count,
// 0 at the end, or -1 with *err set.
std::ptrdiff_t read_some(Handle h, void* buf, std::size_t n, Error* err);

// Writes up to n bytes, retrying interrupted calls. Returns the count
// written (possibly short), or -1 with *err set.
std::ptrdiff_t write_some(Handle h, const void* buf, std::size_t n, Error* err);

// write_some for a file that arm_cutback may arm: a cut-back never
// overlaps the write (on Windows, whose console handler runs on a thread
// of its own).
std::ptrdiff_t write_armed(Handle h, const void* buf, std::size_t n, Error* err);

// Moves the file position of h to offset bytes from the start.
bool seek_to(Handle h, std::int64_t offset, Error* err);

// Makes the writes to h, a file that open_report opened, land one after
// another from offset `at` on, where they landed at the file's end:
// copy_range cannot append. False where the system cannot (Windows), and
// then writes still land at the end.
bool write_from(Handle h, std::int64_t at);

// Copies up to n bytes of the file `from`, from offset *at on, into the
// file `to` where write_from left it, inside the system: the bytes do not
// pass through this process. Advances *at and `to`'s place by the count
// copied, and returns it: 0 where `from` has no byte at *at. -1 with *err
// set where it fails, or where the system does not copy so (no such call,
// a sandbox that refuses it; always on Windows).
std::ptrdiff_t copy_range(Handle from, std::int64_t* at, Handle to, std::size_t n, Error* err);

// copy_range where the system has a call that copies so; nullptr where it
// has none, and every copy goes through the process.
extern const CopyFn kCopyInside;

// The size of h when it is a regular file, or -1 (a pipe, a device).
std::int64_t regular_file_size(Handle h);

// When the file h was last changed (its data or its size), as a count that
// changes with every change; -1 where the system cannot say.
std::int64_t change_stamp(Handle h);

// For a regular file h, from `at` on: where its data resumes (at `at`
// where data stands there, past a hole where one does: a stretch that
// reads as zeros and takes no room; the file's end where only a hole
// follows), and where its next hole starts (the file's end where none
// does before it). -1 where the system cannot say. Both leave the file's
// position anywhere.
std::int64_t data_after(Handle h, std::int64_t at);
std::int64_t hole_after(Handle h, std::int64_t at);
using HoleFn = std::int64_t (*)(Handle, std::int64_t);
using SizeFn = std::int64_t (*)(Handle);

// True when err says the reader of a pipe has gone away.
bool is_broken_pipe(Error err);

// True when err says that no file has the name (it was removed).
bool is_not_found(Error err);

// Waits for and takes the exclusive lock that runs sharing a report take
// turns with; closing the file releases it.
bool lock_exclusive(Handle h, Error* err);

// The file's current size in bytes.
bool file_size(Handle h, std::int64_t* size, Error* err);

// Cuts the file back to size bytes.
bool truncate_file(Handle h, std::int64_t size, Error* err);

// Closes h. Never retried: the handle is gone whatever the result.
bool close_file(Handle h, Error* err);

// The line end of this system's own messages (diagnostics).
extern const char kMessageLineEnd[];

// Codes for failures that the tool itself detects.
extern const Error kNoProgress;        // a write took no bytes
extern const Error kChangedMeanwhile;  // another process wrote to the file

// The system's own short text for err, without a line end.
const char* error_text(Error err);

}  // namespace os
