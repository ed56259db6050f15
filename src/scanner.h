// The page's rules: what the tool looks for in a saved thread-listing page,
// and the plain reader that applies them one line piece at a time.
//
// The page is read as text: every CR byte is dropped wherever it stands, and
// the first Ctrl-Z byte ends the page. What remains is cut into line pieces:
// a piece ends after a line feed, or after kMaxPieceLength bytes, whichever
// comes first. Each piece is searched on its own, up to its first NUL byte,
// and yields at most one title: the anchor text of its first thread link,
// unless the piece holds a view-link marker.
//
// The plain reader here is the rules written out straight. The tool runs the
// block scanner (scanner_blocks.h), which finds the same titles faster; the
// tests hold the two to each other.
//
// Glossary: each word below means one thing throughout the scanner.
//   piece     a line piece, as above.
//   link      a thread-link marker (kThreadLinkMarker); its piece's title is
//             the anchor text after it.
//   view      a view-link marker (kViewLinkMarker): a piece that holds one
//             yields no title.
//   Ctrl-Z    the byte 0x1A, which ends the page.
//   stray CR  a CR that is not just before a line feed. A CR before a line
//             feed changes nothing that the rules look at, wherever the
//             scanner leaves it; a stray CR must be dropped before anything
//             around it is looked at.
//   odd byte  a Ctrl-Z or a stray CR: rare, and handled apart.
//   word      64 bytes that the kernel looks at as one (kWordBytes).
//   mark      a bit that the kernel sets for one byte of a word; bit j of a
//             word's marks stands for its byte j.
//   event     a mark where the walk must look: a possible link or view, or
//             a NUL (scanner_kernel.h).
//   chunk     the words that the kernel marks in one call and the walk then
//             goes over while they are still in the processor's cache.
//   block     the bytes that one read of the page brings in.
//   region    the bytes of the page that the block scanner holds: the end of
//             what it has walked and the blocks not yet walked.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform.h"

// The start of a thread link; its anchor text is the title.
inline constexpr std::string_view kThreadLinkMarker = "<a href=\"showthread.php?t=";
// A piece that holds this anywhere before its first NUL yields no title.
inline constexpr std::string_view kViewLinkMarker = ">View</a></span>";
// The title runs from after the first tag end that follows the link's
// marker up to the first link end after that.
inline constexpr char kTagEnd = '>';
inline constexpr std::string_view kLinkEnd = "</a>";

inline constexpr char kCr = '\r';
inline constexpr char kCtrlZ = '\x1a';

// A line is searched in pieces of at most 2047 bytes, so that a piece with a
// NUL after it fills a line buffer of 2048 bytes.
inline constexpr std::size_t kLineBufferSize = 2048;
inline constexpr std::size_t kMaxPieceLength = kLineBufferSize - 1;

// The raw page, read through a seam that tests replace to inject faults.
struct PageSource {
  os::Handle handle = os::kNoHandle;
  os::ReadFn read = os::read_some;
  // Where a regular file's holes are (os::data_after, os::hole_after), or
  // nullptr for a source without holes.
  os::HoleFn data_after = os::data_after;
  os::HoleFn hole_after = os::hole_after;
  // Its size now, as os::regular_file_size says, and when it last changed,
  // as os::change_stamp says; nullptr where they cannot be told.
  os::SizeFn size = os::regular_file_size;
  os::SizeFn stamp = os::change_stamp;
  os::Error error = 0;  // the first read error; the page ends there
  // The file ended before the size it had when reading began, and is now
  // smaller than that, or was changed meanwhile (cut and written again).
  // (A file of /proc or /sys reports a size that it does not hold, and
  // ends early, unchanged: that is its whole content.)
  bool shrank = false;
  bool ended = false;   // the end of the file, a Ctrl-Z or a read error was met
};

// The title of the first thread link in one piece (its bytes up to the
// first NUL are searched), or nothing when the piece has no link, holds the
// view-link marker anywhere, or its link has no tag end or no link end
// after it. The title is a stretch of `piece`.
std::optional<std::string_view> find_thread_title(std::string_view piece);

// The title of a link whose marker ends at `after` in text that ends at
// `end`: from just past the first tag end on to the first link end, or
// nothing when either is missing.
std::optional<std::string_view> title_after(const char* after, const char* end);

// The plain reader: one text-mode byte at a time, like a C runtime's text
// stream, in a C runtime's usual blocks of 4096 bytes.
struct PlainReader {
  PageSource source;
  char raw[4096];
  std::size_t pos = 0;  // pos <= len: raw[pos, len) is read but not yet used
  std::size_t len = 0;
};

// Fills line with the next line piece and a NUL after it. Returns the
// piece's length; 0 when the page is exhausted (its end, a Ctrl-Z, or a
// read error, which source.error then holds).
std::size_t read_line_piece(PlainReader& reader, char (&line)[kLineBufferSize]);
