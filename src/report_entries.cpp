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
  return r.echo_from <= r.section.length && (r.echo_from == r.section.length || r.echo.length == 0);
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
  echo_bytes(r, r.section.buffer + r.echo_from, r.section.length - r.echo_from);
  r.echo_from = r.section.length;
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

// Puts the entry, the prefix's then the title, and a line end whole into
// the section's buffer, and returns its bytes; or, when they do not fit the
// buffer, puts them piece by piece and returns nothing. Entries that wait
// there to be echoed go out before the buffer is emptied.
std::string_view put_entry(Report& r, std::string_view title) {
  Output& o = r.section;
  char text[kPrefixRoom];
  std::memcpy(text, r.prefix.text, kPrefixRoom);
  const std::string_view prefix(text, r.prefix.length);
  const std::size_t length = prefix.size() + title.size() + kCrLf.size();
  if (o.capacity - o.length < length) {
    echo_waiting(r);
    flush(o);
    r.echo_from = o.length;
    // A section that has outgrown its buffer goes on into the spool a
    // block at a time, from the start of the buffer, which then stays in
    // the processor's cache.
    if (o.handle != os::kNoHandle) o.capacity = std::min(o.capacity, kSpillBlock);
  }
  if (o.capacity - o.length < length || o.error != 0) {
    echo_waiting(r);
    put_line(o, prefix, title);
    r.echo_from = o.length;
    return {};
  }
  back_through(o, o.length + length);
  char* p = o.buffer + o.length;
  std::memcpy(p, prefix.data(), prefix.size());
  std::memcpy(p + prefix.size(), title.data(), title.size());
  std::memcpy(p + prefix.size() + title.size(), kCrLf.data(), kCrLf.size());
  o.length += length;
  return {p, length};
}

// Echoes the entry by itself: each as it is found on a terminal, with its
// control characters shown as '?'.
void echo_entry(Report& r, std::string_view title) {
  if (r.echo_reader_gone || r.echo.error != 0) return;
  char prefix[kPrefixRoom];
  std::memcpy(prefix, r.prefix.text, kPrefixRoom);
  put(r.echo, {prefix, r.prefix.length});
  if (r.echo_is_terminal)
    put_for_terminal(r.echo, title);
  else
    put_text(r.echo, title);
  put(r.echo, kCrLf);
  flush_echo(r);  // a person watching sees each entry as it is found; and no echo waits in two places
}

}  // namespace

void set_prefix(EntryPrefix& p, std::int64_t number) {
  char text[kPrefixRoom] = {};
  p.number = number;
  p.length = prefix_length(number);
  format_prefix(text, number, p.length);
  std::memcpy(p.text, text, kPrefixRoom);
  // The last digit, and how far it counts up before it carries.
  const std::size_t last = p.length - 3;
  char one[8] = {};
  one[last % 8] = 1;
  std::memcpy(&p.one, one, 8);
  p.word = last / 8;
  p.room = number >= 0 ? static_cast<unsigned>(std::min<std::int64_t>('9' - text[last], INT64_MAX - number)) : 0;
}

void echo_blocks(Report& r) {
  for (; r.section.length - r.echo_from >= r.echo.capacity; r.echo_from += r.echo.capacity)
    echo_bytes(r, r.section.buffer + r.echo_from, r.echo.capacity);
  assert(echo_in_order(r));
}

void write_section_header(Report& r, std::string_view page_path) {
  put(r.section, "\r\n*-*-*-*File: ");
  put_text(r.section, page_path);
  put(r.section, "*-*-*-*\r\n");
  r.echo_from = r.section.length;
}

void write_other_entry(Report& r, std::int64_t number, std::string_view title) {
  if (number != r.prefix.number || r.prefix.length == 0) set_prefix(r.prefix, number);
  const std::string_view entry = put_entry(r, title);
  if (!r.echo_is_terminal && !entry.empty()) {
    // The echo is the entry's own bytes: they wait in the section's
    // buffer, and go out from there a block at a time.
    echo_blocks(r);
  } else {
    // Echoed on its own (nothing waits before it: a terminal's entries all
    // come this way, and put_entry sent out what waited before one that did
    // not fit), so it does not wait either.
    r.echo_from = r.section.length;
    echo_entry(r, title);
  }
  count_up(r.prefix);
  assert(echo_in_order(r));
}

void write_section_trailer(Report& r) {
  echo_waiting(r);
  put(r.section, "\r\n\r\n");
  r.echo_from = r.section.length;
}

void end_echo(Report& r) {
  echo_waiting(r);
  flush_echo(r);
  assert(echo_in_order(r) && r.echo.length == 0);
}
