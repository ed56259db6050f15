// The walk: from a stretch of the page and the kernel's marks for it to the
// titles of the pieces that end there. It keeps track of the pieces, notes
// each piece's first link, its views and its first NUL as their events
// come, and judges a piece's link when the piece ends. It reads the page's
// bytes only to confirm a marker and to judge a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanner_kernel.h"

// A position before every piece, for a piece that has no link, view or NUL
// yet. Moving the bytes' start on moves every position down, this one too,
// by no more than the page's size over a run; a quarter of the range keeps
// it clear of overflow for any page under 6 EiB (3 * 2^61 bytes).
inline constexpr std::int64_t kNowhere = INT64_MIN / 4;
// The page's end where it is not among the bytes being walked: past every
// position. It is only ever compared with, and far beyond any position.
inline constexpr std::int64_t kNoEnd = INT64_MAX / 4;

// The piece the walk is in. Positions are offsets into the bytes being
// walked, and signed: a piece may have started before them. A link, view
// or NUL counts only at or after `start`; one before it belongs to an
// earlier piece, so that a new piece resets nothing.
struct Piece {
  std::int64_t start = 0;        // where the piece starts
  std::int64_t link = kNowhere;  // the start of its first thread-link marker, if >= start
  std::int64_t view = kNowhere;  // the start of a view-link marker in it, if >= start
  std::int64_t nul = kNowhere;   // its first NUL, if >= start
};

// Marks for `words` words of the page, and the bytes around them.
struct Marks {
  const char* bytes;         // the bytes that positions are offsets into
  std::int64_t at;           // where the first marked word starts in them
  std::size_t words;         // how many words are marked, at most kChunkWords
  const ChunkMarks& marks;   // the kernel's marks for them (scanner_kernel.h)
  TitleFinder find_title;    // judges a link (scanner_kernel.h)
  std::int64_t end = kNoEnd;  // where the page ends, if at or before at + 64 * words
};

// Titles that the walk found, for the caller to take in order. Each is a
// stretch of the walked bytes.
struct Titles {
  // A walk over kMaxWalkWords words queues one title at most for each piece
  // that ends in them. Such a piece starts at most kMaxPieceLength bytes
  // before them and holds its link whole: the marker, a tag end and a link
  // end, kLeastLink bytes at least. Pieces do not overlap, so there are
  // (64 * kMaxWalkWords + kMaxPieceLength) / kLeastLink titles at most; the
  // room below leaves a margin over that.
  static constexpr std::size_t kMaxWalkWords = kChunkWords;
  static constexpr std::size_t kLeastLink = kThreadLinkMarker.size() + 1 + kLinkEnd.size();
  static constexpr std::size_t kRoom = (kWordBytes * kMaxWalkWords + kLineBufferSize) / kLeastLink + 2;
  std::string_view title[kRoom];
  std::size_t count = 0;
};

// Walks the marked words, from `piece` on: ends every piece that a line
// feed, the length limit or the page's end ends in them, and adds the title
// of each to `found`, and leaves `piece` as the one the words end in. It
// goes from mark to mark that matters, through the marks' summaries, and
// never word by word.
// What it reads of m.bytes: from piece.link on while a link waits, and from
// 24 bytes before m.at on, where markers may start whose pairs are marked;
// up to 15 bytes past the marked words, where a view-link marker may end,
// unless the page ends first; and what find_title reads past a piece's
// end. Needs piece.start <= m.at <= piece.start +
// kMaxPieceLength and m.words <= Titles::kMaxWalkWords.
void walk(const Marks& m, Piece& piece, Titles& found);
