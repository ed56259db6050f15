#include "report.h"

#include <cstring>

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Writes out the buffer, looping over short writes. A failure is kept
// and the buffered bytes are dropped.
void flush(Output& o) {
  std::size_t done = 0;
  while (done < o.length && o.error == 0) {
    std::ptrdiff_t put = o.write(o.handle, o.buffer + done, o.length - done, &o.error);
    if (put < 0) break;
    if (put == 0) o.error = os::kNoProgress;  // a write that takes nothing would loop forever
    done += static_cast<std::size_t>(put);
    o.written += put;
  }
  o.length = 0;
}

void put(Output& o, std::string_view bytes) {
  while (!bytes.empty() && o.error == 0) {
    if (o.length == o.capacity) flush(o);
    std::size_t n = std::min(bytes.size(), o.capacity - o.length);
    std::memcpy(o.buffer + o.length, bytes.data(), n);
    o.length += n;
    bytes.remove_prefix(n);
  }
}

// Puts text with every line feed as CR LF.
void put_text(Output& o, std::string_view text) {
  for (;;) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return put(o, text);
    put(o, text.substr(0, nl));
    put(o, kLineEnd);
    text.remove_prefix(nl + 1);
  }
}

// Puts text with each control byte but TAB shown as '?', the way a
// terminal must see bytes from an untrusted page.
void put_for_terminal(Output& o, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != 0) || c == 0x7f) {
      put(o, text.substr(from, i - from));
      put(o, "?");
      from = i + 1;
    }
  }
  put(o, text.substr(from));
}

// Puts one line, prefix then text, with its line end. A line that fits in
// the buffer and holds no line feed, as every entry does, is copied whole.
void put_line(Output& o, std::string_view prefix, std::string_view text) {
  std::size_t need = prefix.size() + text.size() + kLineEnd.size();
  if (o.capacity - o.length < need && o.length > 0) flush(o);
  if (o.capacity - o.length >= need && o.error == 0 &&
      std::memchr(text.data(), '\n', text.size()) == nullptr) {
    char* p = o.buffer + o.length;
    std::memcpy(p, prefix.data(), prefix.size());
    std::memcpy(p + prefix.size(), text.data(), text.size());
    std::memcpy(p + prefix.size() + text.size(), kLineEnd.data(), kLineEnd.size());
    o.length += need;
    return;
  }
  put(o, prefix);
  put_text(o, text);
  put(o, kLineEnd);
}

// "#<number>: " as decimal digits, no padding, a sign only when negative.
std::string_view entry_prefix(std::int64_t number, char (&buf)[32]) {
  char* end = buf + sizeof buf;
  char* p = end;
  *--p = ' ';
  *--p = ':';
  std::uint64_t magnitude =
      number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
  do *--p = static_cast<char>('0' + magnitude % 10);
  while ((magnitude /= 10) != 0);
  if (number < 0) *--p = '-';
  *--p = '#';
  return {p, static_cast<std::size_t>(end - p)};
}

// Sends out the echo's buffer; a reader that went away ends the echo quietly.
void flush_echo(Report& r) {
  flush(r.echo);
  if (r.echo.error != 0 && os::is_broken_pipe(r.echo.error)) {
    r.echo_reader_gone = true;
    r.echo.error = 0;
  }
}

}  // namespace

os::Handle open_report_file(os::Error* err) { return os::open_report(kReportFileName, err); }

void begin_section(Report& r) {
  os::Error ignored = 0;
  // Without a lock (a file system that has none) the run still goes on:
  // a lone run is whole either way.
  os::lock_exclusive(r.file.handle, &ignored);
  if (!os::file_size(r.file.handle, &r.start_size, &r.file.error)) r.start_size = -1;
}

void write_section_header(Report& r, std::string_view page_path) {
  put(r.file, "\r\n*-*-*-*File: ");
  put_text(r.file, page_path);
  put(r.file, "*-*-*-*\r\n");
}

void write_entry(Report& r, std::int64_t number, std::string_view title) {
  char digits[32];
  std::string_view prefix = entry_prefix(number, digits);
  put_line(r.file, prefix, title);
  if (r.echo_reader_gone || r.echo.error != 0) return;
  if (r.echo_is_terminal) {
    put(r.echo, prefix);
    put_for_terminal(r.echo, title);
    put(r.echo, kLineEnd);
    flush_echo(r);  // a person watching sees each entry as it is found
  } else {
    put_line(r.echo, prefix, title);
  }
}

void write_section_trailer(Report& r) { put(r.file, "\r\n\r\n"); }

bool finish_report(Report& r) {
  flush_echo(r);
  flush(r.file);
  bool failed = r.file.error != 0;
  if (failed && r.start_size >= 0) os::truncate_file(r.file.handle, r.start_size, &r.restore_error);
  os::Error close_error = 0;
  if (!r.file.close(r.file.handle, &close_error) && !failed) {
    // The system reported a lost write only at close. The lock is gone
    // with the handle, so cut back only if nobody appended since.
    failed = true;
    r.file.error = close_error;
    os::Error err = 0;
    os::Handle again = os::open_report(kReportFileName, &err);
    std::int64_t size = 0;
    if (again == os::kNoHandle || !os::lock_exclusive(again, &err) || !os::file_size(again, &size, &err)) {
      r.restore_error = err;
    } else if (size != r.start_size + r.file.written) {
      r.restore_error = os::kChangedMeanwhile;
    } else {
      os::truncate_file(again, r.start_size, &r.restore_error);
    }
    if (again != os::kNoHandle) os::close_file(again, &err);
  }
  r.file.handle = os::kNoHandle;
  return !failed;
}
