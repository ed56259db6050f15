#include "scanner_walk.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

constexpr std::int64_t kWord = kWordBytes;
constexpr std::int64_t kPiece = kMaxPieceLength;
constexpr std::int64_t kLink = kThreadLinkMarker.size();

// The walk over one call's marks, 64 words at a time: a stretch whose
// summaries (which of its words hold a mark) are one integer each. It
// works on a copy of the piece, which it hands back at the end, so that the
// piece can stay in registers: the steps below take the walk by reference
// and are always inlined into walk(), so that it never needs an address.
struct Walk {
  const char* bytes;
  TitleFinder find_title;
  std::int64_t end;
  Titles& found;
  Piece p;
  // The stretch of words being walked.
  const std::uint64_t* lf;
  const std::uint64_t* ev;
  std::uint64_t lf_words;  // bit i: word i has a line feed
  std::uint64_t ev_words;  // bit i: word i has an event
  std::int64_t at;         // where its word 0 starts
  std::int64_t stop;       // where its words end
};

// Word i's marks, and which words hold any: line feeds, or events.
struct LineFeeds {
  static std::uint64_t marks(const Walk& w, std::size_t i) { return w.lf[i]; }
  static std::uint64_t words(const Walk& w) { return w.lf_words; }
};
struct Events {
  static std::uint64_t marks(const Walk& w, std::size_t i) { return w.ev[i]; }
  static std::uint64_t words(const Walk& w) { return w.ev_words; }
};

// Where the walk is among the marks of K: the marks still to take in the
// word it is at, where that word starts, and which words after it hold
// any.
struct Place {
  std::uint64_t marks;
  std::int64_t word;
  std::uint64_t later;
};
template <class K>
[[gnu::always_inline]] inline Place place(const Walk& w, std::int64_t x) {
  const auto q = static_cast<std::size_t>(x - w.at);
  const std::size_t i = q / kWord;
  return {K::marks(w, i) & (~std::uint64_t{0} << (q % kWord)), x - static_cast<std::int64_t>(q % kWord),
          K::words(w) & (~std::uint64_t{1} << i)};
}

// The next mark of K at or after the place, in y; or false at the end of
// the words. A word without a mark costs nothing: the summary leads past
// it. The place stays at the mark until pass() moves it on.
template <class K>
[[gnu::always_inline]] inline bool peek(const Walk& w, Place& at, std::int64_t& y) {
  while (at.marks == 0) {
    if (at.later == 0) return false;
    const auto i = static_cast<std::size_t>(std::countr_zero(at.later));
    at.later &= at.later - 1;
    at.marks = K::marks(w, i);
    at.word = w.at + kWord * static_cast<std::int64_t>(i);
    assert(at.marks != 0);  // the summaries say which words hold marks, exactly
  }
  y = at.word + std::countr_zero(at.marks);
  return true;
}
[[gnu::always_inline]] inline void pass(Place& at) { at.marks &= at.marks - 1; }

// The last line feed before position y (or at the words' end, y = stop),
// or kNowhere.
[[gnu::always_inline]] inline std::int64_t last_line_feed(const Walk& w, std::int64_t y) {
  const auto q = static_cast<std::size_t>(y - w.at);
  std::size_t i = q / kWord;
  if (q % kWord != 0)
    if (const std::uint64_t here = w.lf[i] & ((std::uint64_t{1} << (q % kWord)) - 1); here != 0)
      return y - static_cast<std::int64_t>(q % kWord) + 63 - std::countl_zero(here);
  const std::uint64_t earlier = i == 64 ? w.lf_words : w.lf_words & ((std::uint64_t{1} << i) - 1);
  if (earlier == 0) return kNowhere;
  i = 63 - static_cast<std::size_t>(std::countl_zero(earlier));
  return w.at + kWord * static_cast<std::int64_t>(i) + 63 - std::countl_zero(w.lf[i]);
}

// Moves the piece start on to that of the piece that holds `last`, where no
// link waits and nothing hides the piece: past the last line feed before
// `lf_before`, then on by whole pieces of the length limit.
[[gnu::always_inline]] inline void move_start(Walk& w, std::int64_t lf_before, std::int64_t last) {
  const std::int64_t lf = last_line_feed(w, lf_before);
  if (lf >= w.p.start) w.p.start = lf + 1;
  if (last - w.p.start >= kPiece) w.p.start += (last - w.p.start) / kPiece * kPiece;
}

// True where `marker` stands whole at x, inside the piece and the page.
[[gnu::always_inline]] inline bool marker_at(const Walk& w, std::string_view marker, std::int64_t x) {
  const auto size = static_cast<std::int64_t>(marker.size());
  return x >= w.p.start && x + size <= w.p.start + kPiece && x + size <= w.end &&
         std::memcmp(w.bytes + x, marker.data(), marker.size()) == 0;
}

// True where a view-link marker has its pair at x.
[[gnu::always_inline]] inline bool view_at(const Walk& w, std::int64_t x) {
  return w.bytes[x - 1] == '>' && marker_at(w, kViewLinkMarker, x - static_cast<std::int64_t>(kViewPairEnd));
}

// The piece's link, which waits, yields the title between its tag end and
// its link end, if both stand before `stop`: the piece's end or first NUL.
[[gnu::always_inline]] inline void judge(Walk& w, std::int64_t stop) {
  const std::string_view title = w.find_title(w.bytes + w.p.link + kLink, w.bytes + stop);
  if (title.data() != nullptr) {
    assert(w.found.count < Titles::kRoom);
    w.found.title[w.found.count++] = title;
  }
}

// Where the piece ends: just past its first line feed from x on, or at the
// length limit, whichever comes first; or kNoEnd where that is past the
// marked words. The page's last piece is left to the end of walk(), even
// where the limit ends it.
[[gnu::always_inline]] inline std::int64_t piece_end(const Walk& w, std::int64_t x) {
  const std::int64_t limit = w.p.start + kPiece;
  if (x < w.stop) {
    Place at = place<LineFeeds>(w, x);
    std::int64_t lf = 0;
    if (peek<LineFeeds>(w, at, lf) && lf < limit) return lf + 1;
  }
  return limit < w.end && limit <= w.stop ? limit : kNoEnd;
}

// The walk of the piece the stretch starts in and of those after it. It is
// in one of three states, each of which looks only at the marks that can
// change it:
// - free: no link waits and nothing settles the piece. Only events matter,
//   and line feeds only where an event needs its piece's start, which
//   follows from the last line feed before it, and the length limit after
//   that (move_start). The first link of a piece then waits; a view, or a
//   NUL, settles the piece.
// - linked: a link waits. The piece's end judges it, a view before it
//   cancels it, and a NUL ends its searchable text and settles the piece;
//   further links' pairs change nothing. The piece's end comes from the
//   next line feed, then the events before it are looked at.
// - settled: nothing more counts in the piece but its end.
// Events are taken in order from one place that goes with every state.
[[gnu::always_inline]] inline void walk_stretch(Walk& w) {
  enum { kFree, kLinked, kSettled } state = w.p.view >= w.p.start || w.p.nul >= w.p.start ? kSettled
                                            : w.p.link >= w.p.start                         ? kLinked
                                                                                            : kFree;
  Place events = place<Events>(w, w.at);
  std::int64_t x = w.at;  // every mark before x has been taken
  std::int64_t y = 0;
  for (;;) {
    if (state == kFree) {
      if (!peek<Events>(w, events, y)) {
        move_start(w, w.stop, std::min(w.stop, w.end) - 1);
        return;
      }
      pass(events);
      x = y + 1;
      move_start(w, y, y);
      const char c = w.bytes[y];
      if (c == 't') {
        const std::int64_t link = y - static_cast<std::int64_t>(kLinkPairEnd);
        if (w.bytes[y - 1] == '?' && marker_at(w, kThreadLinkMarker, link)) {
          w.p.link = link;
          state = kLinked;
        }
      } else if (c == 'V') {
        if (view_at(w, y)) {
          w.p.view = y - static_cast<std::int64_t>(kViewPairEnd);
          state = kSettled;
        }
      } else if (c == '\0') {
        w.p.nul = y;
        state = kSettled;
      }
    } else if (state == kLinked) {
      const std::int64_t end = piece_end(w, x);
      while (state == kLinked && peek<Events>(w, events, y) && y < end) {
        pass(events);
        x = y + 1;
        const char c = w.bytes[y];
        if (c == 'V') {
          if (view_at(w, y)) {
            w.p.view = y - static_cast<std::int64_t>(kViewPairEnd);
            state = kSettled;
          }
        } else if (c == '\0') {
          judge(w, y);
          w.p.nul = y;
          state = kSettled;
        }
      }
      if (state == kLinked) {
        if (end == kNoEnd) return;
        judge(w, end);
        w.p.start = x = end;
        if (end >= w.stop) return;
        state = kFree;  // from the first event at or after the end, where events stands
      }
    } else {
      const std::int64_t end = piece_end(w, x);
      if (end == kNoEnd) return;
      w.p.start = x = end;
      if (end >= w.stop) return;
      events = place<Events>(w, end);
      state = kFree;
    }
  }
}

}  // namespace

// The walk goes from mark to mark, 64 words at a time, and from a word to
// the next that holds a mark through the words' summaries, so that words
// without one cost nothing (walk_stretch).
void walk(const Marks& m, Piece& piece, Titles& found) {
  assert(piece.start <= m.at && m.at <= piece.start + kPiece && m.words <= Titles::kMaxWalkWords);
  Walk w{m.bytes, m.find_title, m.end, found, piece, nullptr, nullptr, 0, 0, 0, 0};
  for (std::size_t k = 0; 64 * k < m.words; ++k) {
    w.lf = m.marks.lf + 64 * k;
    w.ev = m.marks.ev + 64 * k;
    w.lf_words = m.marks.lf_words[k];
    w.ev_words = m.marks.ev_words[k];
    w.at = m.at + kWord * 64 * static_cast<std::int64_t>(k);
    w.stop = w.at + kWord * static_cast<std::int64_t>(std::min<std::size_t>(m.words - 64 * k, 64));
    walk_stretch(w);
  }
  // The page ends in the marked words, or just after the last.
  if (m.end <= m.at + kWord * static_cast<std::int64_t>(m.words)) {
    if (w.p.link >= w.p.start && w.p.view < w.p.start && w.p.nul < w.p.start) judge(w, m.end);
    w.p.start = m.end;
  }
  piece = w.p;
}
