#include "report.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Writes n bytes to the destination, looping over short writes. A failure
// is kept, and nothing more goes out.
void write_all(Output& o, const char* data, std::size_t n) {
  if (n == 0) return;
  if (o.handle == os::kNoHandle && o.create != nullptr && o.error == 0)
    o.handle = o.create(&o.name, &o.error);
  std::size_t done = 0;
  while (done < n && o.error == 0) {
    std::ptrdiff_t put = o.write(o.handle, data + done, n - done, &o.error);
    if (put < 0) break;
    if (put == 0) o.error = os::kNoProgress;  // a write that takes nothing would loop forever
    done += static_cast<std::size_t>(put);
    o.written += put;
  }
}

// Writes out the buffer. After a failure the buffered bytes are dropped.
void flush(Output& o) {
  write_all(o, o.buffer, o.length);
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

// Puts text with each control character shown as '?', the way a terminal
// must see bytes from an untrusted page: the C0 controls but TAB, DEL, and
// the C1 controls as UTF-8 encodes them (C2 80 to C2 9F), which some
// terminals obey like the 7-bit escapes.
void put_for_terminal(Output& o, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    if ((c < 0x20 && c != '\t' && c != 0) || c == 0x7f) width = 1;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80)
      width = 2;
    if (width == 0) continue;
    put(o, text.substr(from, i - from));
    put(o, "?");
    i += width - 1;
    from = i + 1;
  }
  put(o, text.substr(from));
}

// Puts one line, prefix then text, with its line end.
void put_line(Output& o, std::string_view prefix, std::string_view text) {
  put(o, prefix);
  put_text(o, text);
  put(o, kLineEnd);
}

// Sets r.prefix to "#<number>: ". The next number of a section is one
// more than the last, which is one carry through the last one's digits.
void update_prefix(Report& r, std::int64_t number) {
  char* digits_end = r.prefix + r.prefix_length - 2;  // before ": "
  if (r.prefix_number > 0 && number == r.prefix_number + 1) {
    char* d = digits_end;
    while (d > r.prefix + 1 && d[-1] == '9') *--d = '0';
    if (d > r.prefix + 1) {
      ++d[-1];
      r.prefix_number = number;
      return;
    }
  }
  char text[kPrefixRoom];
  char* p = text + sizeof text;
  *--p = ' ';
  *--p = ':';
  std::uint64_t magnitude =
      number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
  do *--p = static_cast<char>('0' + magnitude % 10);
  while ((magnitude /= 10) != 0);
  if (number < 0) *--p = '-';
  *--p = '#';
  r.prefix_length = static_cast<std::size_t>(text + sizeof text - p);
  std::memcpy(r.prefix, p, r.prefix_length);
  r.prefix_number = number;
}

// Puts "<prefix><title>" and a line end whole into the section's buffer,
// and returns the bytes it put; or, when they do not fit the buffer, puts
// them piece by piece and returns nothing.
std::string_view put_entry(Output& o, const Report& r, std::string_view title) {
  std::size_t need = r.prefix_length + title.size() + kLineEnd.size();
  // The prefix goes in as a whole block of kPrefixRoom bytes, which may
  // run past the entry: into the buffer's room past its capacity at most.
  if (o.capacity - o.length < need) flush(o);
  if (o.capacity - o.length < need || o.error != 0) {
    put_line(o, {r.prefix, r.prefix_length}, title);
    return {};
  }
  char* p = o.buffer + o.length;
  std::memcpy(p, r.prefix, kPrefixRoom);
  std::memcpy(p + r.prefix_length, title.data(), title.size());
  std::memcpy(p + r.prefix_length + title.size(), kLineEnd.data(), kLineEnd.size());
  o.length += need;
  return {p, need};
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

void init_report(Report& r, os::Handle file, os::Handle echo, char* memory) {
  r.file.handle = file;
  r.file.name = kReportFileName;
  r.echo.handle = echo;
  r.echo.name = "standard output";
  r.echo.buffer = memory;
  r.echo.capacity = kEchoBuffer;
  r.echo_is_terminal = os::is_terminal(echo);
  r.section.create = os::create_spool;
  r.section.buffer = memory + kEchoBuffer;
  r.section.capacity = kSectionBuffer;
}

void write_section_header(Report& r, std::string_view page_path) {
  put(r.section, "\r\n*-*-*-*File: ");
  put_text(r.section, page_path);
  put(r.section, "*-*-*-*\r\n");
}

void write_entry(Report& r, std::int64_t number, std::string_view title) {
  update_prefix(r, number);
  std::string_view entry = put_entry(r.section, r, title);
  if (r.echo_reader_gone || r.echo.error != 0) return;
  if (r.echo_is_terminal) {
    put(r.echo, {r.prefix, r.prefix_length});
    put_for_terminal(r.echo, title);
    put(r.echo, kLineEnd);
    flush_echo(r);  // a person watching sees each entry as it is found
  } else if (!entry.empty()) {
    put(r.echo, entry);  // the same bytes, copied once more
  } else {
    put_line(r.echo, {r.prefix, r.prefix_length}, title);
  }
}

void write_section_trailer(Report& r) { put(r.section, "\r\n\r\n"); }

namespace {

// Copies what the spool holds into out.txt, through the section's buffer.
void copy_spool(Report& r) {
  Output& spool = r.section;
  if (!os::seek_to(spool.handle, 0, &r.file.error)) return;
  std::int64_t left = spool.written;
  while (left > 0 && r.file.error == 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, spool.capacity));
    std::ptrdiff_t got = r.read_back(spool.handle, spool.buffer, want, &r.file.error);
    if (got <= 0) {
      if (got == 0) r.file.error = os::kNoProgress;  // the spool lost bytes it took
      return;
    }
    write_all(r.file, spool.buffer, static_cast<std::size_t>(got));
    left -= got;
  }
}

// Appends the whole section to out.txt under its lock. From the moment
// out.txt's length is known until the copy is whole, a terminating signal
// cuts it back to that length, and so does a failed copy. Where out.txt
// cannot be cut back safely (no lock, so bytes past that length may be
// another run's; or a file that may only be appended to), signals wait
// instead until the run settles, and a failed copy leaves what went in.
void commit_section(Report& r) {
  os::Error no_cutback = 0;  // why out.txt cannot be cut back
  bool locked = os::lock_exclusive(r.file.handle, &no_cutback);
  if (!os::file_size(r.file.handle, &r.start_size, &r.file.error)) {
    r.start_size = -1;
    return;
  }
  if (!locked || !os::arm_cutback(r.file.handle, r.start_size, &no_cutback)) os::hold_signals();
  if (r.section.handle != os::kNoHandle)
    copy_spool(r);
  else
    write_all(r.file, r.section.buffer, r.section.length);
  if (r.file.error == 0) return;
  if (no_cutback != 0)
    r.restore_error = no_cutback;
  else
    os::truncate_file(r.file.handle, r.start_size, &r.restore_error);
}

// The system reported a lost write only when out.txt was closed. The lock
// went with the handle, so cut back only if nobody appended since.
void cut_back_after_close(Report& r) {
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

}  // namespace

bool finish_report(Report& r) {
  flush_echo(r);
  // The spool takes the rest of the section, so that out.txt gets it in
  // one pass; a section that fits its buffer never touches a spool.
  if (r.section.handle != os::kNoHandle) flush(r.section);
  if (r.section.error == 0) commit_section(r);
  // The section is in, or the report failed: either way the run only
  // closes from here, and a signal waits for it to settle.
  os::hold_signals();
  bool failed = r.section.error != 0 || r.file.error != 0;
  os::Error close_error = 0;
  if (!r.file.close(r.file.handle, &close_error) && !failed) {
    failed = true;
    r.file.error = close_error;
    if (r.start_size >= 0) cut_back_after_close(r);
  }
  r.file.handle = os::kNoHandle;
  if (r.section.handle != os::kNoHandle) {
    os::Error ignored = 0;
    r.section.close(r.section.handle, &ignored);
    r.section.handle = os::kNoHandle;
  }
  return !failed;
}
