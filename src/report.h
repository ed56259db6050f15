// The report file, out.txt, and the echo of its entries on standard output.
//
// Both are written as text: every line feed goes out as CR LF, and no other
// byte is changed, except that titles echoed to a terminal show each control
// byte as '?'. Output is buffered; a destination that fails keeps its first
// error and takes no more bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform.h"

inline constexpr const char* kReportFileName = "out.txt";

// One destination and its buffer.
struct Output {
  os::Handle handle = os::kNoHandle;
  os::WriteFn write = os::write_some;
  os::CloseFn close = os::close_file;
  char* buffer = nullptr;
  std::size_t capacity = 0;  // at least 64 bytes
  std::size_t length = 0;    // buffer[0, length) is not yet written
  std::int64_t written = 0;  // bytes that reached the destination
  os::Error error = 0;       // the first write error; nothing goes out after it
};

struct Report {
  Output file;                    // the report file
  Output echo;                    // standard output
  bool echo_is_terminal = false;  // control bytes in echoed titles show as '?'
  bool echo_reader_gone = false;  // the pipe closed: echoing stopped, not a failure
  std::int64_t start_size = 0;    // the report's length before this run wrote to it
  os::Error restore_error = 0;    // cutting the report back after a failure failed
};

// Opens the report file in the current folder for appending, creating it
// if missing. Writes nothing.
os::Handle open_report_file(os::Error* err);

// Takes the report file's lock and notes its length, so that a failed run
// can leave it as it found it. Call before the header.
void begin_section(Report& report);

void write_section_header(Report& report, std::string_view page_path);

// Appends "#<number>: <title>" and a line end to the report, then echoes it.
void write_entry(Report& report, std::int64_t number, std::string_view title);

void write_section_trailer(Report& report);

// Sends out what is buffered, and closes the report file. If any byte of
// the section failed to reach it, cuts it back to its length before the
// run. Returns false when the report failed.
bool finish_report(Report& report);
