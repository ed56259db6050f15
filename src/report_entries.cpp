// The section's lines and their echo: the header, the numbered entries and
// the trailer, put into the section's buffer as text, and each entry echoed
// on standard output.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "report.h"

namespace {

// The echo's invariants (report.h), for debug builds to check.
[[maybe_unused]] bool echo_in_order(const Report& r) {
  return r.echo_from <= r.echo_to && r.echo_to <= r.section.length &&
         (r.echo_to == r.echo_from || r.echo.length == 0);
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
  put(o, kCrLf);
}

// A reader that went away ends the echo quietly.
void note_reader_gone(Report& r) {
  if (r.echo.error != 0 && os::is_broken_pipe(r.echo.error)) {
    r.echo_reader_gone = true;
    r.echo.error = 0;
  }
}

// Sends out the echo's buffer.
void flush_echo(Report& r) {
  flush(r.echo);
  note_reader_gone(r);
}

// Echoes bytes straight from where they are, past the echo's buffer,
// unless the echo has ended.
void echo_bytes(Report& r, const char* data, std::size_t n) {
  if (r.echo_reader_gone || r.echo.error != 0) return;
  write_all(r.echo, data, n);
  note_reader_gone(r);
}

// Echoes the entries that wait in the section's buffer, straight from it.
void echo_waiting(Report& r) {
  echo_bytes(r, r.section.buffer + r.echo_from, r.echo_to - r.echo_from);
  r.echo_from = r.echo_to = 0;
}

// |n|, for every n, INT64_MIN too.
std::uint64_t magnitude(std::int64_t n) {
  return n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

// The decimal digits of 0 to 99, two by two.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The length of "#<number>: ".
std::size_t prefix_length(std::int64_t number) {
  static constexpr std::uint64_t kTens[] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000,
                                            100000000000000000,
                                            1000000000000000000,
                                            10000000000000000000u};
  std::uint64_t m = magnitude(number);
  // A first guess from the bits, 1233 / 4096 being just over log10(2),
  // is the count of digits or one short of it. (0 has one digit too.)
  auto digits = static_cast<std::size_t>((std::bit_width(m | 1) * 1233) >> 12);
  digits += (m | 1) >= kTens[digits] ? 1 : 0;
  return 1 + (number < 0 ? 1 : 0) + digits + 2;
}

// Writes "#<number>: ", `length` bytes long, at p. The digits go straight
// to their place, the last two first: no byte of an entry is read back
// just after it was written, which would keep the processor waiting for
// a wide read of bytes that narrow writes have only just put there.
void format_prefix(char* p, std::int64_t number, std::size_t length) {
  std::uint64_t m = magnitude(number);
  char* d = p + length - 2;  // just past the last digit
  while (m >= 100) {
    const std::size_t pair = 2 * static_cast<std::size_t>(m % 100);
    m /= 100;
    d -= 2;
    std::memcpy(d, kDigitPairs + pair, 2);
  }
  if (m >= 10) {
    d -= 2;
    std::memcpy(d, kDigitPairs + 2 * m, 2);
  } else {
    *--d = static_cast<char>('0' + m);
  }
  p[0] = '#';
  if (number < 0) p[1] = '-';
  std::memcpy(p + length - 2, ": ", 2);
}

// Puts "#<number>: <title>" and a line end whole into the section's
// buffer, and returns the bytes it put; or, when they do not fit the
// buffer, puts them piece by piece and returns nothing. Entries that wait
// there to be echoed go out before the buffer is emptied.
std::string_view put_entry(Report& r, std::int64_t number, std::string_view title) {
  Output& o = r.section;
  const std::size_t prefix = prefix_length(number);
  const std::size_t length = prefix + title.size() + kCrLf.size();
  if (o.capacity - o.length < length) {
    echo_waiting(r);
    flush(o);
    // A section that has outgrown its buffer goes on into the spool a
    // block at a time, from the start of the buffer, which then stays in
    // the processor's cache.
    if (o.handle != os::kNoHandle) o.capacity = std::min(o.capacity, kSpillBlock);
  }
  if (o.capacity - o.length < length || o.error != 0) {
    char text[kPrefixRoom];
    format_prefix(text, number, prefix);
    put_line(o, {text, prefix}, title);
    return {};
  }
  back_through(o, o.length + length);
  char* p = o.buffer + o.length;
  format_prefix(p, number, prefix);
  std::memcpy(p + prefix, title.data(), title.size());
  std::memcpy(p + prefix + title.size(), kCrLf.data(), kCrLf.size());
  o.length += length;
  return {p, length};
}

}  // namespace

void write_section_header(Report& r, std::string_view page_path) {
  put(r.section, "\r\n*-*-*-*File: ");
  put_text(r.section, page_path);
  put(r.section, "*-*-*-*\r\n");
}

void write_entry(Report& r, std::int64_t number, std::string_view title) {
  std::string_view entry = put_entry(r, number, title);
  if (r.echo_reader_gone || r.echo.error != 0) return;
  if (!r.echo_is_terminal && !entry.empty()) {
    // The echo is the entry's own bytes: they wait in the section's
    // buffer, and go out from there a block at a time.
    auto at = static_cast<std::size_t>(entry.data() - r.section.buffer);
    if (r.echo_to == r.echo_from) r.echo_from = at;
    r.echo_to = at + entry.size();
    // Whole blocks of the echo buffer's size, as if it had been filled:
    // a pipe takes a block that size in one go.
    for (; r.echo_to - r.echo_from >= r.echo.capacity; r.echo_from += r.echo.capacity)
      echo_bytes(r, r.section.buffer + r.echo_from, r.echo.capacity);
    assert(echo_in_order(r));
    return;
  }
  echo_waiting(r);
  char prefix[kPrefixRoom];
  std::size_t length = prefix_length(number);
  format_prefix(prefix, number, length);
  put(r.echo, {prefix, length});
  if (r.echo_is_terminal)
    put_for_terminal(r.echo, title);
  else
    put_text(r.echo, title);
  put(r.echo, kCrLf);
  flush_echo(r);  // a person watching sees each entry as it is found; and no echo waits in two places
  assert(echo_in_order(r));
}

void write_section_trailer(Report& r) {
  echo_waiting(r);
  put(r.section, "\r\n\r\n");
}

void end_echo(Report& r) {
  echo_waiting(r);
  flush_echo(r);
  assert(echo_in_order(r) && r.echo.length == 0);
}
