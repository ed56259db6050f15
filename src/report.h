// The report file, out.txt, and the echo of its entries on standard output.
//
// Both are written as text: every line feed goes out as CR LF, and no other
// byte is changed, except that titles echoed to a terminal show control
// characters as '?'.
//
// A run's section does not go into out.txt as its entries are found. It
// collects in memory, spills into an unnamed spool file once it outgrows
// its buffer, and reaches out.txt in one copy at the end, under the lock
// that runs sharing the report take turns with. So the lock is never held
// while a run waits on its page or on standard output, and a run that
// fails or is interrupted before that copy leaves out.txt untouched. The
// echo goes out as the entries are found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform.h"
#include "report_output.h"

inline constexpr const char* kReportFileName = "out.txt";

// Room for "#<number>: " with every digit and a sign.
inline constexpr std::size_t kPrefixRoom = 24;

// The start of the next entry in order, "#<number>: ", kept as text and
// counted up in place from one entry to the next, so that an entry's
// number costs a few operations.
struct EntryPrefix {
  // The text and room after it, as the bytes of whole integers, which an
  // entry takes, and counting up changes, whole: a narrower write would
  // hold up the wider read of the next entry while it is still on its way.
  std::uint64_t text[kPrefixRoom / 8] = {};
  std::size_t length = 0;
  std::int64_t number = 0;  // what text holds, if length is not 0
  // Counting up without a carry: `room` more times, add `one` to
  // text[word], which raises the last digit.
  std::uint64_t one = 0;
  std::size_t word = 0;
  unsigned room = 0;
};

// The echo's buffer, and the most of the section's that memory takes.
inline constexpr std::size_t kEchoBuffer = std::size_t{64} << 10;
inline constexpr std::size_t kSectionBuffer = std::size_t{1} << 20;
// A spool is written in whole blocks of kSpoolBlock bytes, one write each,
// at offsets that are multiples of it (but for its last bytes), and read
// back the same way. On ext4 under Linux 6.18 a file costs the kernel 1.7
// times as much written in blocks of 65 520 bytes as in aligned blocks of
// 64 KiB, and 1.3 to 1.45 times as much in blocks of 128 KiB.
inline constexpr std::size_t kSpoolBlock = std::size_t{64} << 10;
// A section collects in a window of kSpillBlock bytes at the start of its
// buffer, small enough to stay in the processor's cache: two blocks, so
// that the echo, which goes out from there a block at a time, has a whole
// block to send before the window spills, and room for an entry that waits
// for the next block (a title is one line piece, of at most 2047 bytes).
// A section that outgrows the window spills into a spool file, and goes
// on into the spool from it. Where no folder takes a spool, the section
// stays in memory, up to kSectionBuffer bytes.
//
// Memory costs more than a spool here: in the virtual machines this was
// measured on, a run that filled 1 MiB of buffer before it spilled spent
// about 4 ms more than one that spilled from a window (populating the
// pages, the system's first reads of them, giving them back).
inline constexpr std::size_t kSpillBlock = 2 * kSpoolBlock + (std::size_t{4} << 10);
static_assert(kSpillBlock <= kSectionBuffer);
// The most that one call copies from a spool into out.txt inside the
// system: a signal that comes meanwhile waits for the call to end.
inline constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// The report's share of the run's memory: the echo's buffer first, then
// the section's. The echo's buffer and the first step of the section's
// are backed up front.
inline constexpr std::size_t kReportMemory = kEchoBuffer + kSectionBuffer;
inline constexpr std::size_t kReportBacked = kEchoBuffer + kBackingStep;

struct Report {
  Output file;                             // out.txt; only finish_report writes to it
  Output section;                          // this run's section: the buffer, then the spool (section.handle)
                                           // in the folder section.name
  os::CopyFn copy_range = os::kCopyInside;  // copies the spool into out.txt inside the system, where it can
  os::ReadFn read_back = os::read_some;    // reads the spool back into out.txt where it cannot
  Output echo;                             // standard output
  bool echo_is_terminal = false;           // control characters in echoed titles show as '?'
  bool echo_reader_gone = false;           // the pipe closed: echoing stopped, not a failure
  const char* cutback_failure = "";        // the line that says a cut-back failed, but for its reason
  std::int64_t start_size = -1;            // out.txt's length before this run wrote to it
  os::Error restore_error = 0;             // why out.txt could not be cut back after a failure
  // Invariant: echo_from <= section.length, and section.buffer[echo_from,
  // section.length) holds whole entries not yet echoed, which go out from
  // there; the echo's buffer is empty while it holds any (the echo goes out
  // in order).
  std::size_t echo_from = 0;
  EntryPrefix prefix;  // the next entry's, if its number is prefix.number
};

// Opens the report file in the current folder for appending, creating it
// if missing. Writes nothing.
os::Handle open_report_file(os::Error* err);

// Sets up a report on the open out.txt and standard output, in `memory`:
// kReportMemory bytes, of which the first kReportBacked must be backed by
// pages up front; the section's buffer is backed further as it fills. `cutback_failure` starts the line that
// says out.txt could not be cut back when a signal came, before the system's reason; it must stay valid until
// the process ends.
void init_report(Report& report, os::Handle file, os::Handle echo, char* memory, const char* cutback_failure);

void write_section_header(Report& report, std::string_view page_path);

// Adds "#<number>: <title>" and a line end to the section, then echoes it.
// A title holds no line feed. The next number in order, into a buffer with
// room, for a pipe or a file, costs a few dozen operations (below); the
// rest goes to write_other_entry.
void write_other_entry(Report& report, std::int64_t number, std::string_view title);
void echo_blocks(Report& report);
void set_prefix(EntryPrefix& prefix, std::int64_t number);

// Moves the prefix on to the next number.
inline void count_up(EntryPrefix& p) {
  if (p.room == 0) return set_prefix(p, p.number == INT64_MAX ? INT64_MIN : p.number + 1);
  p.text[p.word] += p.one;
  --p.room;
  ++p.number;
}

// Copies n bytes, 16 at a time while it can, the last 16 or fewer in one
// or two steps that may overlap, reading and writing none past them: a
// title takes a few steps and no call.
inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

inline void write_entry(Report& r, std::int64_t number, std::string_view title) {
  Output& s = r.section;
  if (number != r.prefix.number || r.prefix.length == 0 || r.echo_is_terminal ||
      kPrefixRoom + title.size() + kCrLf.size() > std::min(s.capacity, s.backed) - s.length) [[unlikely]]
    return write_other_entry(r, number, title);
  // The prefix goes in whole, its room and all, and is then cut to length
  // by the title after it.
  char* p = s.buffer + s.length;
  for (std::size_t k = 0; k < std::size(r.prefix.text); ++k) std::memcpy(p + 8 * k, &r.prefix.text[k], 8);
  p += r.prefix.length;
  copy_short(p, title.data(), title.size());
  p += title.size();
  std::memcpy(p, kCrLf.data(), kCrLf.size());
  s.length = static_cast<std::size_t>(p + kCrLf.size() - s.buffer);
  count_up(r.prefix);
  // Whole blocks of the echo buffer's size, as if it had been filled: a
  // pipe takes a block that size in one go.
  if (s.length - r.echo_from >= r.echo.capacity) echo_blocks(r);
}

void write_section_trailer(Report& report);

// Sends out what waits of the echo; the echo ends there.
void end_echo(Report& report);

// Puts the section into out.txt and closes it, in this order:
//   1. end the echo (end_echo), and put the rest of the section into the
//      spool, if it has spilled into one;
//   2. take out.txt's lock, which runs sharing it take turns with;
//   3. note out.txt's length;
//   4. arm the cut-back: from here a terminating signal cuts out.txt back
//      to that length and ends the run (where out.txt cannot be cut back,
//      signals are held instead);
//   5. copy the section in, from memory or from the spool (inside the
//      system where it can: copy_range);
//   6. cut out.txt back to that length if any byte failed to go in;
//   7. hold signals, and close out.txt, which lets go of the lock; cut it
//      back after all if only the close reports a lost write;
//   8. the caller settles the run (os::settle): a signal that waited ends
//      the run with the status it earned.
// Returns false when the report failed: section.error (the spool) or
// file.error (out.txt) says why, and restore_error why out.txt could not
// be cut back.
bool finish_report(Report& report);
