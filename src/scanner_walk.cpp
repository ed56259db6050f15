#include "scanner_walk.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

constexpr std::int64_t kWord = kWordBytes;
constexpr std::int64_t kPiece = kMaxPieceLength;
constexpr std::int64_t kLink = kThreadLinkMarker.size();

// The walk over one call's marks. It works on a copy of the piece, which it
// hands back at the end, so that the piece can stay in registers: the steps
// below take the walk by reference and are always inlined into walk(), so
// that it never needs an address.
struct Walk {
  const char* bytes;
  const std::uint64_t* lf;
  const std::uint64_t* ev;
  std::int64_t at;
  std::size_t n;
  std::int64_t end;
  Titles& found;
  Piece p;
};

// Where word i starts among the walked bytes.
[[gnu::always_inline]] inline std::int64_t word_start(const Walk& w, std::size_t i) {
  return w.at + kWord * static_cast<std::int64_t>(i);
}

// True while the piece's link waits for the piece's end to be judged.
[[gnu::always_inline]] inline bool link_waits(const Walk& w) { return w.p.link >= w.p.start; }

// True once the piece holds a NUL: nothing after it counts in this piece.
[[gnu::always_inline]] inline bool hidden(const Walk& w) { return w.p.nul >= w.p.start; }

// The bits of a word from bit k on.
[[gnu::always_inline]] inline std::uint64_t bits_from(std::int64_t k) {
  if (k <= 0) return ~std::uint64_t{0};
  if (k >= kWord) return 0;
  return ~std::uint64_t{0} << k;
}

// The word that holds the piece's length limit, or n.
[[gnu::always_inline]] inline std::size_t limit_word(const Walk& w) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>((w.p.start + kPiece - w.at) / kWord, 0, static_cast<std::int64_t>(w.n)));
}

// The piece [p.start, end) ends: its link, if it has one and no view, yields
// the title between its tag end and its link end, if both stand before the
// piece's first NUL or end.
[[gnu::always_inline]] inline void end_piece(Walk& w, std::int64_t end) {
  const Piece& p = w.p;
  if (p.link < p.start || p.view >= p.start) return;
  const char* stop = w.bytes + (p.nul >= p.start ? p.nul : end);
  if (auto title = title_after(w.bytes + p.link + kLink, stop)) {
    assert(w.found.count < Titles::kRoom);
    w.found.title[w.found.count++] = *title;
  }
}

// Ends the pieces that the length limit ends at or before x. The page's
// last piece is left to end_last_piece, even where the limit ends it too.
[[gnu::always_inline]] inline void cross_limit(Walk& w, std::int64_t x) {
  while (x >= w.p.start + kPiece && w.p.start + kPiece < w.end) {
    end_piece(w, w.p.start + kPiece);
    w.p.start += kPiece;
  }
}

// While no link waits and no NUL hides the piece, skips the words from i
// on that hold no event, and returns the first that does, or n. Pieces
// that end in them have no link, so only the piece start matters: it
// follows the last line feed skipped, then the length limit up to the last
// byte skipped, in one step each.
[[gnu::always_inline]] inline std::size_t skip_to_event(Walk& w, std::size_t i) {
  const std::size_t from = i;
  while (i < w.n && w.ev[i] == 0) ++i;
  for (std::size_t k = i; k > from; --k) {
    if (w.lf[k - 1] != 0) {
      w.p.start = word_start(w, k) - std::countl_zero(w.lf[k - 1]);  // just past the last line feed
      break;
    }
  }
  const std::int64_t last = std::min(word_start(w, i), w.end) - 1;
  if (last >= w.p.start + kPiece) w.p.start += (last - w.p.start) / kPiece * kPiece;
  return i;
}

// While a link waits, skips the words from i on that hold no line feed and
// no event but on a 't', as long as the piece holds them whole, and returns
// the first word that has another mark or that the length limit ends the
// piece in, or n. Nothing in the skipped words can end the piece or cancel
// its link: an event on a 't' ends a "?t", where a further link may start,
// and the piece keeps its first, or a ">t", which is nothing. A page whose
// lines hold many rows has several such links in each piece.
[[gnu::always_inline]] inline bool only_further_links(const Walk& w, std::size_t i) {
  for (std::uint64_t events = w.ev[i]; events != 0; events &= events - 1)
    if (w.bytes[word_start(w, i) + std::countr_zero(events)] != 't') return false;
  return true;
}
// Four words at a time while they hold no line feed: most of such a piece.
[[gnu::always_inline]] inline std::size_t skip_in_piece(Walk& w, std::size_t i) {
  const std::size_t stop = limit_word(w);
  while (i + 4 <= stop && (w.lf[i] | w.lf[i + 1] | w.lf[i + 2] | w.lf[i + 3]) == 0) {
    if ((w.ev[i] | w.ev[i + 1] | w.ev[i + 2] | w.ev[i + 3]) != 0 &&
        !(only_further_links(w, i) && only_further_links(w, i + 1) && only_further_links(w, i + 2) &&
          only_further_links(w, i + 3)))
      break;
    i += 4;
  }
  while (i < stop && w.lf[i] == 0 && only_further_links(w, i)) ++i;
  return i;
}

// While a NUL hides the piece, its events no longer count: skips the words
// from i on that hold no line feed, as long as the piece holds them whole.
[[gnu::always_inline]] inline std::size_t skip_hidden(Walk& w, std::size_t i) {
  const std::size_t stop = limit_word(w);
  while (i < stop && w.lf[i] == 0) ++i;
  return i;
}

// Notes in slot the marker that may start at x, if the piece has none there
// yet, and the marker stands at x whole, inside the piece and the page.
[[gnu::always_inline]] inline void note_marker(Walk& w, std::int64_t& slot, std::string_view marker,
                                               std::int64_t x) {
  const auto size = static_cast<std::int64_t>(marker.size());
  if (slot < w.p.start && x >= w.p.start && x + size <= w.p.start + kPiece && x + size <= w.end &&
      std::memcmp(w.bytes + x, marker.data(), marker.size()) == 0)
    slot = x;
}

// Takes the event at x: the end of a pair where a marker may start, or a
// NUL, which hides the rest of the piece. (Odd bytes are dealt with before
// the walk; "?V" and ">t" are nothing.)
[[gnu::always_inline]] inline void take_event(Walk& w, std::int64_t x) {
  if (hidden(w)) return;
  const char c = w.bytes[x], before = w.bytes[x - 1];
  if (c == 't' && before == '?') {
    note_marker(w, w.p.link, kThreadLinkMarker, x - static_cast<std::int64_t>(kLinkPairEnd));
  } else if (c == 'V' && before == '>') {
    note_marker(w, w.p.view, kViewLinkMarker, x - static_cast<std::int64_t>(kViewPairEnd));
  } else if (c == '\0') {
    w.p.nul = x;
  }
}

// Takes word i's marks in page order, then the length limit up to its end.
// Once a NUL hides the piece, its further events are dropped up to where
// the piece ends: the next line feed or the length limit.
[[gnu::always_inline]] inline void walk_word(Walk& w, std::size_t i) {
  const std::int64_t start = word_start(w, i);
  const std::uint64_t lines = w.lf[i];
  for (std::uint64_t marks = lines | w.ev[i]; marks != 0; marks &= marks - 1) {
    if (hidden(w)) {
      std::int64_t stop = w.p.start + kPiece - start;
      if (const std::uint64_t ahead = lines & marks; ahead != 0)
        stop = std::min<std::int64_t>(stop, std::countr_zero(ahead));
      marks &= lines | bits_from(stop);
      if (marks == 0) break;
    }
    const int j = std::countr_zero(marks);
    const std::int64_t x = start + j;
    cross_limit(w, x);
    if (((lines >> j) & 1) != 0) {
      end_piece(w, x + 1);
      w.p.start = x + 1;
    } else {
      take_event(w, x);
    }
  }
  cross_limit(w, start + kWord - 1);
}

// The page ends at `end`, in the marked words or just after the last: the
// pieces that the length limit ends before it end, then the last one.
[[gnu::always_inline]] inline void end_last_piece(Walk& w, std::int64_t end) {
  cross_limit(w, end - 1);
  end_piece(w, end);
  w.p.start = end;
}

}  // namespace

// A piece starts after a line feed (walk_word) or where the length limit
// ends the last one (cross_limit, skip_to_event); its link, view and first
// NUL are noted as their events come (take_event); it is judged when a line
// feed, the length limit or the page's end ends it (end_piece). Words are
// skipped three ways. While no link waits, a line feed only moves the piece
// start on, so skip_to_event passes over every word without an event and
// looks at no line feed but the last it passed; most words of a page go
// that way. While a link waits, the next line feed ends its piece and
// judges it, so skip_in_piece passes only over words without a line feed
// or any event but a further link's, and no further than the length limit. While a NUL hides the piece, only its
// end matters, so skip_hidden passes over words without a line feed.
void walk(const Marks& m, Piece& piece, Titles& found) {
  assert(piece.start <= m.at && m.at <= piece.start + kPiece && m.words <= Titles::kMaxWalkWords);
  Walk w{m.bytes, m.lf, m.ev, m.at, m.words, m.end, found, piece};
  for (std::size_t i = 0;;) {
    if (hidden(w))
      i = skip_hidden(w, i);
    else if (link_waits(w))
      i = skip_in_piece(w, i);
    else
      i = skip_to_event(w, i);
    if (i == w.n) break;
    walk_word(w, i++);
  }
  if (m.end <= word_start(w, w.n)) end_last_piece(w, m.end);
  piece = w.p;
}
