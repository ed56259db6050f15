// Reading a saved thread-listing page and finding the thread titles in it.
//
// The page is read as text: every CR byte is dropped wherever it stands, and
// the first Ctrl-Z byte ends the page. What remains is cut into line pieces:
// a piece ends after a line feed, or after kMaxPieceLength bytes, whichever
// comes first. Each piece is searched on its own, up to its first NUL byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform.h"

inline constexpr std::size_t kLineBufferSize = 2048;
inline constexpr std::size_t kMaxPieceLength = kLineBufferSize - 1;

inline constexpr std::string_view kThreadLinkMarker = "<a href=\"showthread.php?t=";
inline constexpr std::string_view kViewLinkMarker = ">View</a></span>";
inline constexpr char kTagEnd = '>';
inline constexpr std::string_view kLinkEnd = "</a>";

// The raw page, read through a seam that tests replace to inject faults.
struct PageSource {
  os::Handle handle = os::kNoHandle;
  os::ReadFn read = os::read_some;
  os::Error error = 0;  // the first read error; the page ends there
  bool ended = false;   // end of file, a Ctrl-Z, or a read error was met
};

// Yields the title of the first thread link in one line piece, or nothing
// when the piece has no link, holds the view-link marker anywhere, or its
// link has no tag end or no link end after it. The title is a stretch of
// piece.
std::optional<std::string_view> find_thread_title(std::string_view piece);

// The plain reader: one text-mode byte at a time, like a C runtime's text
// stream. It is the reference the fast scanner is tested against.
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

// The fast scanner: reads the page in large blocks and looks at the exact
// piece boundaries only around thread-link markers.
struct PageScanner {
  PageSource source;
  char* buffer = nullptr;  // page bytes up to any Ctrl-Z; a CR only right before a line feed
  std::size_t capacity = 0;
  // Invariant: piece_start <= search_from <= length <= capacity.
  // piece_start is a piece boundary, and no piece before it is still to be
  // looked at. No thread-link marker of interest starts in
  // [piece_start, search_from).
  std::size_t length = 0;
  std::size_t piece_start = 0;
  std::size_t search_from = 0;
};

// The smallest buffer a PageScanner may be given: one whole piece and room
// to read more after it.
inline constexpr std::size_t kMinScanBuffer = 2 * kLineBufferSize + 64;

// Yields the next thread title of the page, in page order, or nothing when
// the page is exhausted. The title is a stretch of scanner.buffer, valid
// until the next call.
std::optional<std::string_view> next_thread_title(PageScanner& scanner);
