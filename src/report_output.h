// Buffered output: one destination, a buffer in front of it, and the first
// error it met. The report writes out.txt, its section (in memory, then a
// spool) and standard output through one of these each.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform.h"

// The line end of the report and of the echo, on every system: a line feed
// goes out as these two bytes.
inline constexpr std::string_view kCrLf = "\r\n";

// One destination and its buffer. A destination that fails keeps its
// first error and takes no more bytes.
struct Output {
  os::Handle handle = os::kNoHandle;
  os::WriteFn write = os::write_some;
  os::CloseFn close = os::close_file;
  os::CreateFn create = nullptr;  // when set, makes `handle` at the first write, and sets `name`
  const char* name = nullptr;     // what a message about a failure names
  // Invariant: length <= capacity; buffer[0, length) is not yet written.
  char* buffer = nullptr;
  std::size_t capacity = 0;  // at least 64 bytes
  std::size_t length = 0;
  // buffer[0, backed) has its pages. Past it, the buffer is backed a step
  // at a time as it fills (os::back_memory), so that a short section costs
  // the pages it uses, and a long one no page fault for each page.
  std::size_t backed = SIZE_MAX;
  std::int64_t written = 0;  // bytes that reached the destination
  os::Error error = 0;       // the first error; nothing goes out after it
  // Where set, a flush writes whole blocks of this many bytes only, one
  // write each, and moves the rest to the front of the buffer; flush_all
  // writes it all. So a spool is written in aligned blocks. block <=
  // capacity.
  std::size_t block = 0;
  // Where set, the destination is made (create) at the buffer's first
  // flush; where it cannot be made then, the buffer grows to `room` bytes
  // instead, and the destination is made again once that is full.
  std::size_t room = 0;
};

// Bytes of the buffer that are backed at a time as it fills.
inline constexpr std::size_t kBackingStep = std::size_t{64} << 10;

// Sees to it that buffer[0, end) has its pages.
void back_to(Output& o, std::size_t end);
inline void back_through(Output& o, std::size_t end) {
  if (end > o.backed) back_to(o, end);
}

// Writes n bytes to the destination, past the buffer, looping over short
// writes. A failure is kept, and nothing more goes out.
void write_all(Output& o, const char* data, std::size_t n);

// Writes out the buffer, or its whole blocks where `block` is set. After
// a failure the buffered bytes are dropped.
void flush(Output& o);

// Writes out the whole buffer.
void flush_all(Output& o);

// Puts bytes into the buffer, writing it out as it fills.
void put(Output& o, std::string_view bytes);

// Puts text with every line feed as CR LF.
void put_text(Output& o, std::string_view text);
