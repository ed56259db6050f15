#include "scanner.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstring>

namespace {

constexpr char kCr = '\r';
constexpr char kCtrlZ = '\x1a';
constexpr std::size_t kMarkerLength = kThreadLinkMarker.size();

std::string_view until_nul(std::string_view piece) {
  const void* nul = std::memchr(piece.data(), '\0', piece.size());
  if (nul == nullptr) return piece;
  return piece.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data()));
}

// The first occurrence of needle in [p, end), or nullptr. The search
// runs memchr over the needle's rarest byte, needle[rare], and compares
// the whole needle only where that byte stands.
const char* find_bytes(const char* p, const char* end, std::string_view needle, std::size_t rare) {
  const std::size_t n = needle.size();
  if (end - p < static_cast<std::ptrdiff_t>(n)) return nullptr;
  const char* q = p + rare;
  const char* q_end = end - (n - rare) + 1;  // one past the last place needle[rare] can stand
  while (q < q_end) {
    q = static_cast<const char*>(std::memchr(q, needle[rare], static_cast<std::size_t>(q_end - q)));
    if (q == nullptr) return nullptr;
    if (q[-static_cast<std::ptrdiff_t>(rare)] == needle[0] && std::memcmp(q - rare, needle.data(), n) == 0)
      return q - rare;
    ++q;
  }
  return nullptr;
}

// The '?' of "showthread.php?t=" (the kernel's pair, markers.h), and the
// 'V' of ">View": bytes that rarely follow the needle's first byte at that
// distance in HTML.
constexpr std::size_t kThreadLinkRare = kThreadLinkPairAt;
constexpr std::size_t kViewLinkRare = 1;
static_assert(kThreadLinkMarker[kThreadLinkRare] == '?' && kViewLinkMarker[kViewLinkRare] == 'V');

const char* find_marker(const char* p, const char* end) {
  return find_bytes(p, end, kThreadLinkMarker, kThreadLinkRare);
}

// The title of a thread link whose marker ends at `from`, in a piece whose
// searchable text ends at `end`: from the first tag end on to the link end.
// The marker stands whole in that text.
std::optional<std::string_view> title_after(const char* b, std::int64_t from, std::int64_t end) {
  assert(from <= end);
  const void* tag_end = std::memchr(b + from, kTagEnd, static_cast<std::size_t>(end - from));
  if (tag_end == nullptr) return std::nullopt;
  const char* title = static_cast<const char*>(tag_end) + 1;
  const char* link_end = find_bytes(title, b + end, kLinkEnd, 1);
  if (link_end == nullptr) return std::nullopt;
  return std::string_view(title, static_cast<std::size_t>(link_end - title));
}

// The title of the thread link that starts at link in a piece's searchable
// text, or nothing when the text holds the view-link marker anywhere or
// the link has no tag end or no link end.
std::optional<std::string_view> title_of_link(std::string_view text, std::size_t link) {
  const char* begin = text.data();
  if (find_bytes(begin, begin + text.size(), kViewLinkMarker, kViewLinkRare) != nullptr) return std::nullopt;
  return title_after(begin, static_cast<std::int64_t>(link + kMarkerLength),
                     static_cast<std::int64_t>(text.size()));
}

// Removes every CR from [p, p + n) in place; returns the new length.
std::size_t drop_cr(char* p, std::size_t n) {
  char* const end = p + n;
  char* w = static_cast<char*>(std::memchr(p, kCr, n));
  if (w == nullptr) return n;
  const char* r = w;
  while (r < end) {
    ++r;  // r was at a CR
    const char* next = static_cast<const char*>(std::memchr(r, kCr, static_cast<std::size_t>(end - r)));
    if (next == nullptr) next = end;
    std::memmove(w, r, static_cast<std::size_t>(next - r));
    w += next - r;
    r = next;
  }
  return static_cast<std::size_t>(w - p);
}

// Positions and lengths in the region are signed, so that kNowhere can
// stand below every position.
constexpr std::int64_t kWord = kWordBytes;
constexpr std::int64_t kPiece = kMaxPieceLength;
constexpr std::int64_t kLink = kMarkerLength;
// Where a piece's link, view and NUL are when it has none: before every
// piece. Moving the region's start on moves every position down, this one
// too, by no more than the page's size over the run; a quarter of the
// range keeps it clear of overflow for any page under 6 EiB (3 * 2^61
// bytes).
constexpr std::int64_t kNowhere = INT64_MIN / 4;
// The walk's limit where the page does not end in the region: past every
// position. It is only ever compared with; a quarter of the range, like
// kNowhere, is far beyond any position.
constexpr std::int64_t kNoLimit = INT64_MAX / 4;

using Mode = PageScanner::State::Mode;
using Piece = PageScanner::State::Piece;

// The walk's invariant (scanner.h), for debug builds to check: the walk is
// never more than a piece's length past the piece's start.
[[maybe_unused]] bool walk_within_piece(const PageScanner::State& o) {
  return o.piece.start <= o.walked && o.walked <= o.piece.start + kPiece;
}

void queue_title(PageScanner& s, std::string_view title) {
  PageScanner::State& o = s.own;
  assert(o.queued < PageScanner::State::kQueueSize);
  if (o.region != s.buffer) {
    assert(o.arena_used + title.size() <= sizeof o.arena);
    char* copy = o.arena + o.arena_used;
    std::memcpy(copy, title.data(), title.size());
    o.arena_used += title.size();
    title = {copy, title.size()};
  }
  o.queue[o.queued++] = title;
}

// The walk over one chunk's marks. It works on a copy of the piece, which
// it hands back at the end, so that the piece can stay in registers: the
// walk's steps take the walk by reference, and are always inlined into
// walk_chunk, so that it never needs an address.
struct Walk {
  PageScanner& s;  // where the titles go
  const char* region;
  const std::uint64_t* lf;  // the chunk's marks
  const std::uint64_t* ev;
  std::int64_t at;     // where the chunk starts in the region
  std::size_t n;       // its words
  std::int64_t limit;  // the page's end, if it is in the region; kNoLimit if not
  Piece p;
};

[[gnu::always_inline]] inline std::int64_t word_start(const Walk& w, std::size_t i) {
  return w.at + kWord * static_cast<std::int64_t>(i);
}

// True while the piece's link waits for the piece's end to be judged.
[[gnu::always_inline]] inline bool link_waits(const Walk& w) { return w.p.link >= w.p.start; }

// The piece's link is judged: it yields the title between its tag end and
// its link end, if both stand before `end`, the piece's first NUL or end.
void judge_link(PageScanner& s, const char* b, std::int64_t link, std::int64_t end) {
  if (auto title = title_after(b, link + kLink, end)) queue_title(s, *title);
}

// The piece [p.start, end) ends; its link is judged if it has one and no
// view.
[[gnu::always_inline]] inline void end_piece(Walk& w, std::int64_t end) {
  const Piece& p = w.p;
  if (p.link >= p.start && p.view < p.start)
    judge_link(w.s, w.region, p.link, p.nul >= p.start ? p.nul : end);
}

// Ends the pieces that the length limit ends at or before x. The page's
// last piece is left to end_last_piece, even where the limit ends it too.
[[gnu::always_inline]] inline void cross_limit(Walk& w, std::int64_t x) {
  while (x >= w.p.start + kPiece && w.p.start + kPiece < w.limit) {
    end_piece(w, w.p.start + kPiece);
    w.p.start += kPiece;
  }
}

// While no link waits, skips the words from i on that hold no event, and
// returns the first that does, or n. Their line feeds and the length
// limit end pieces that have no link, so only the piece start matters:
// it follows the last line feed skipped, then the length limit up to the
// last byte skipped, in one step each.
[[gnu::always_inline]] inline std::size_t skip_to_event(Walk& w, std::size_t i) {
  const std::size_t from = i;
  while (i < w.n && w.ev[i] == 0) ++i;
  for (std::size_t k = i; k > from; --k) {
    if (w.lf[k - 1] != 0) {
      // Just past the highest line feed of word k - 1.
      w.p.start = word_start(w, k) - std::countl_zero(w.lf[k - 1]);
      break;
    }
  }
  const std::int64_t last = std::min(word_start(w, i), w.limit) - 1;
  if (last >= w.p.start + kPiece) w.p.start += (last - w.p.start) / kPiece * kPiece;
  return i;
}

// While a link waits, skips the words from i on that hold neither a line
// feed nor an event, as long as the piece holds them whole, and returns
// the first word that has a mark or that the length limit ends the piece
// in, or n. Nothing in the skipped words can end the piece or cancel its
// link.
[[gnu::always_inline]] inline std::size_t skip_in_piece(Walk& w, std::size_t i) {
  const auto limit_word =
      std::clamp<std::int64_t>((w.p.start + kPiece - w.at) / kWord, 0, static_cast<std::int64_t>(w.n));
  while (static_cast<std::int64_t>(i) < limit_word && (w.lf[i] | w.ev[i]) == 0) ++i;
  return i;
}

// Notes in slot the marker that may start at x: if the piece has none
// there yet and no NUL, and the marker stands at x whole, inside the piece
// and the page.
[[gnu::always_inline]] inline void note_marker(Walk& w, std::int64_t& slot, std::string_view marker,
                                               std::int64_t x) {
  const auto size = static_cast<std::int64_t>(marker.size());
  if (slot < w.p.start && w.p.nul < w.p.start && x + size <= w.p.start + kPiece && x + size <= w.limit &&
      std::memcmp(w.region + x, marker.data(), marker.size()) == 0)
    slot = x;
}

// Takes the mark at x, after the pieces the length limit ends before it: a
// line feed ends the piece; an event is a marker's possible start, or a
// NUL, which hides the rest of the piece.
[[gnu::always_inline]] inline void take_mark(Walk& w, std::int64_t x, bool line_feed) {
  cross_limit(w, x);
  if (line_feed) {
    end_piece(w, x + 1);
    w.p.start = x + 1;
    return;
  }
  switch (w.region[x]) {
    case '<':
      note_marker(w, w.p.link, kThreadLinkMarker, x);
      break;
    case '>':
      note_marker(w, w.p.view, kViewLinkMarker, x);
      break;
    case '\0':
      if (w.p.nul < w.p.start) w.p.nul = x;
      break;
    default:  // a "?t" mark where no '<' stands; a Ctrl-Z or a stray CR is dealt with before the walk
      break;
  }
}

// Takes word i's marks in page order, then the length limit up to its end.
// A line feed may carry an event too, where a thread-link marker might
// start kThreadLinkPairAt bytes before a "?t"; it is taken as the line
// feed it is.
[[gnu::always_inline]] inline void walk_word(Walk& w, std::size_t i) {
  const std::int64_t start = word_start(w, i);
  const std::uint64_t lines = w.lf[i];
  for (std::uint64_t marks = lines | w.ev[i]; marks != 0; marks &= marks - 1) {
    const int j = std::countr_zero(marks);
    take_mark(w, start + j, ((lines >> j) & 1) != 0);
  }
  cross_limit(w, start + kWord - 1);
}

// The page ends at `end`, in the chunk or just after its last word: the
// pieces that the length limit ends before it end, then the last one.
[[gnu::always_inline]] inline void end_last_piece(Walk& w, std::int64_t end) {
  cross_limit(w, end - 1);
  end_piece(w, end);
  w.p.start = end;
}

// The walk over one chunk: words [0, n) from region offset `at`. A piece
// starts after a line feed (take_mark) or where the length limit ends the
// last one (cross_limit, skip_to_event); its link, view and first NUL are
// noted as their events come (take_mark); it is judged when a line feed,
// the length limit or the page's end ends it (end_piece).
// Words are skipped in two ways. While no link waits, a line feed only
// moves the piece start on, so skip_to_event passes over every word
// without an event and looks at no line feed but the last it passed;
// most words of a page go that way. While a link waits, the next line
// feed ends its piece and judges it, so skip_in_piece passes only over
// words without any mark, and no further than the length limit.
void walk_chunk(PageScanner& s, std::int64_t at, std::size_t n) {
  PageScanner::State& o = s.own;
  Walk w{s, o.region, o.lf, o.ev, at, n, o.final ? o.length : kNoLimit, o.piece};
  for (std::size_t i = 0;;) {
    i = link_waits(w) ? skip_in_piece(w, i) : skip_to_event(w, i);
    if (i == n) break;
    walk_word(w, i++);
  }
  if (o.final && word_start(w, n) >= o.length) end_last_piece(w, o.length);
  o.piece = w.p;
}

// Moves the region's start `by` bytes on.
void rebase(PageScanner::State& o, std::int64_t by) {
  o.length -= by;
  o.walked -= by;
  o.piece.start -= by;
  o.piece.link -= by;
  o.piece.view -= by;
  o.piece.nul -= by;
}

void forget_piece_marks(PageScanner::State& o) { o.piece.link = o.piece.view = o.piece.nul = kNowhere; }

void zero_padding(PageScanner& s) {
  assert(s.own.region == s.buffer && s.own.length >= 0 &&
         static_cast<std::size_t>(s.own.length) + kScanPadding <= s.capacity);
  std::memset(s.buffer + s.own.length, 0, kScanPadding);
}

void end_page(PageScanner& s) {
  s.own.final = true;
  s.source.ended = true;
}

// Continues by reading from the start of the current piece of a window:
// for a CR that a window cannot drop, for the page's last bytes, and for
// bytes added since the scan began.
void read_on(PageScanner& s) {
  PageScanner::State& o = s.own;
  std::int64_t from = o.window_offset + o.piece.start;
  if (o.region != nullptr) os::unmap_file(o.region, o.window_length);
  o.mode = Mode::kReading;
  o.region = s.buffer;
  o.length = o.walked = o.piece.start = 0;
  forget_piece_marks(o);
  zero_padding(s);
  o.read_offset = from;
  if (!os::seek_to(s.source.handle, from, &s.source.error)) end_page(s);
}

// More of the page: the next window of a mapped file, or the next block
// after the bytes the walk still needs.
void fetch(PageScanner& s) {
  PageScanner::State& o = s.own;
  if (o.mode == Mode::kMapped) {
    if (o.window_offset + o.length >= o.file_size) return read_on(s);
    // The old window goes first, so that two are never mapped at once.
    std::int64_t offset = (o.window_offset + o.piece.start) / os::kMapAlignment * os::kMapAlignment;
    std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(s.window_size, o.file_size - offset));
    os::unmap_file(o.region, o.window_length);
    os::Error ignored = 0;
    const char* mapped = os::map_file(s.source.handle, offset, size, &ignored);
    if (mapped == nullptr) {
      o.region = nullptr;
      return read_on(s);
    }
    rebase(o, offset - o.window_offset);
    o.region = mapped;
    o.window_offset = offset;
    o.window_length = size;
    o.length = static_cast<std::int64_t>(size);
    return;
  }
  // What the buffer keeps (kMinScanBuffer): the unfinished piece's walked
  // bytes, and fewer than kWordBytes + kKernelOverread not yet walked.
  assert(walk_within_piece(o) && o.length - o.walked < kWord + static_cast<std::int64_t>(kKernelOverread));
  std::memmove(s.buffer, s.buffer + o.piece.start, static_cast<std::size_t>(o.length - o.piece.start));
  rebase(o, o.piece.start);
  std::ptrdiff_t got = 0;
  if (!s.source.ended) {
    std::size_t room = s.capacity - kScanPadding - static_cast<std::size_t>(o.length);
    assert(room >= kLineBufferSize);
    got = s.source.read(s.source.handle, s.buffer + o.length, room, &s.source.error);
  }
  if (got > 0) {
    o.length += got;
    o.read_offset += got;
  } else {
    if (got == 0 && !s.source.ended && o.read_offset < o.file_size) s.source.error = os::kShrank;
    end_page(s);
  }
  zero_padding(s);
}

// A CR not before a line feed in the bytes just past the chunk that ends
// at chunk_end, where the kernel looked on for the "?t" of a marker that
// starts in the chunk, or for the 'V' after its last byte: until the CR
// is dropped, the marks of the chunk's last bytes may be wrong, and the
// walk would never see them again.
bool stray_cr_ahead(const PageScanner::State& o, std::int64_t chunk_end) {
  const std::int64_t end = std::min(chunk_end + static_cast<std::int64_t>(kThreadLinkPairAt) + 1, o.length);
  for (std::int64_t c = chunk_end; c < end; ++c) {
    const void* cr = std::memchr(o.region + c, kCr, static_cast<std::size_t>(end - c));
    if (cr == nullptr) return false;
    c = static_cast<const char*>(cr) - o.region;
    if (o.region[c + 1] != '\n') return true;
  }
  return false;
}

// The kernel saw a Ctrl-Z or a CR not before a line feed in the chunk at
// `at`, or such a CR stands just past the chunk (stray_cr_ahead). A Ctrl-Z
// ends the page. A CR is dropped, with every other CR after `at`, from a
// read region; a mapped region cannot drop it, so the scan goes on by
// reading. Returns false when the chunk must be marked again.
bool settle_odd_bytes(PageScanner& s, std::int64_t at, std::size_t n) {
  PageScanner::State& o = s.own;
  char* const b = const_cast<char*>(o.region);
  std::int64_t chunk_end = std::min(at + kWord * static_cast<std::int64_t>(n), o.length);
  const void* ctrl_z = std::memchr(b + at, kCtrlZ, static_cast<std::size_t>(chunk_end - at));
  std::int64_t stop = ctrl_z != nullptr ? static_cast<const char*>(ctrl_z) - b : chunk_end;
  bool stray_cr = false;
  for (std::size_t i = 0; i < n && !stray_cr; ++i)
    for (std::uint64_t bits = o.ev[i]; bits != 0 && !stray_cr; bits &= bits - 1) {
      std::int64_t x = at + kWord * static_cast<std::int64_t>(i) + std::countr_zero(bits);
      stray_cr = x < stop && b[x] == kCr;
    }
  if (ctrl_z == nullptr && !stray_cr) stray_cr = stray_cr_ahead(o, at + kWord * static_cast<std::int64_t>(n));
  if (stray_cr && o.mode == Mode::kMapped) {
    read_on(s);
    return false;
  }
  if (ctrl_z != nullptr) {
    o.length = stop;
    end_page(s);
    if (o.mode == Mode::kReading) zero_padding(s);
  }
  if (!stray_cr) return true;
  o.length = at + static_cast<std::int64_t>(drop_cr(b + at, static_cast<std::size_t>(o.length - at)));
  zero_padding(s);
  return false;
}

// Where the kernel must stop: the page's end, or before it, as far as its
// reads past a word can go while more of the page is to come.
std::int64_t kernel_end(const PageScanner::State& o) {
  return o.final ? o.length : o.length - static_cast<std::int64_t>(kKernelOverread);
}

// The page ends in the chunk of n words at `at`: the words that hold none
// of it, and the marks past its end in its last word, are dropped. Returns
// the words left.
std::size_t trim_to_page_end(PageScanner::State& o, std::int64_t at, std::size_t n) {
  n = static_cast<std::size_t>(std::max<std::int64_t>(o.length - at + kWord - 1, 0) / kWord);
  if (n > 0) {
    std::uint64_t keep = ~std::uint64_t{0} >> (kWord * static_cast<std::int64_t>(n) - (o.length - at));
    o.lf[n - 1] &= keep;
    o.ev[n - 1] &= keep;
  }
  return n;
}

// Marks and walks the next chunk. Where the region is a window it runs
// guarded, and touches the window nowhere else.
void scan_chunk(void* arg) {
  PageScanner& s = *static_cast<PageScanner*>(arg);
  PageScanner::State& o = s.own;
  assert(walk_within_piece(o));
  const std::int64_t at = o.walked;
  std::int64_t usable = kernel_end(o);
  std::size_t n = static_cast<std::size_t>(
      std::min<std::int64_t>((usable - at + (o.final ? kWord - 1 : 0)) / kWord, kChunkWords));
  const bool odd = s.kernel(o.region + at, n, o.lf, o.ev);
  if ((odd || stray_cr_ahead(o, at + kWord * static_cast<std::int64_t>(n))) && !settle_odd_bytes(s, at, n))
    return;
  if (o.final && at + kWord * static_cast<std::int64_t>(n) > o.length) n = trim_to_page_end(o, at, n);
  walk_chunk(s, at, n);
  o.walked = at + kWord * static_cast<std::int64_t>(n);
  assert(walk_within_piece(o));
}

void start(PageScanner& s) {
  PageScanner::State& o = s.own;
  assert(s.capacity >= kMinScanBuffer);
  if (s.kernel == nullptr) s.kernel = best_kernel();
  forget_piece_marks(o);
  o.mode = Mode::kReading;
  o.region = s.buffer;
  zero_padding(s);
  constexpr auto kAlignment = static_cast<std::size_t>(os::kMapAlignment);
  s.window_size = std::max(s.window_size / kAlignment, std::size_t{2}) * kAlignment;
  std::int64_t size = os::regular_file_size(s.source.handle);
  o.file_size = size;
  if (s.map_from == kNeverMap || size < s.map_from) return;
  os::Error ignored = 0;
  std::size_t first = static_cast<std::size_t>(std::min<std::int64_t>(s.window_size, size));
  const char* mapped = os::map_file(s.source.handle, 0, first, &ignored);
  if (mapped == nullptr) return;
  o.mode = Mode::kMapped;
  o.region = mapped;
  o.window_length = first;
  o.length = static_cast<std::int64_t>(first);
}

// Scans on until a title is queued or the page is exhausted.
void advance(PageScanner& s) {
  PageScanner::State& o = s.own;
  if (o.mode == Mode::kStart) start(s);
  while (o.queued == 0 && o.mode != Mode::kDone) {
    if (o.final && o.walked >= o.length) {
      o.mode = Mode::kDone;
      break;
    }
    if (!o.final && kernel_end(o) - o.walked < kWord) {
      fetch(s);
      continue;
    }
    if (o.mode != Mode::kMapped) {
      scan_chunk(&s);
    } else if (!os::call_guarded(scan_chunk, &s)) {
      // The file shrank under the window: the page ends with an error,
      // and the titles of the chunk it cut short are dropped.
      o.queued = 0;
      s.source.error = os::kShrank;
      o.mode = Mode::kDone;
    }
  }
  if (o.mode == Mode::kDone && o.region != s.buffer && o.region != nullptr) {
    os::unmap_file(o.region, o.window_length);
    o.region = nullptr;
  }
}

}  // namespace

std::optional<std::string_view> find_thread_title(std::string_view piece) {
  std::string_view text = until_nul(piece);
  const char* link = find_marker(text.data(), text.data() + text.size());
  if (link == nullptr) return std::nullopt;
  return title_of_link(text, static_cast<std::size_t>(link - text.data()));
}

std::size_t read_line_piece(PlainReader& r, char (&line)[kLineBufferSize]) {
  std::size_t n = 0;
  while (n < kMaxPieceLength && !r.source.ended) {
    if (r.pos == r.len) {
      std::ptrdiff_t got = r.source.read(r.source.handle, r.raw, sizeof r.raw, &r.source.error);
      if (got <= 0) {
        r.source.ended = true;
        break;
      }
      r.pos = 0;
      r.len = static_cast<std::size_t>(got);
    }
    char c = r.raw[r.pos++];
    if (c == kCr) continue;
    if (c == kCtrlZ) {
      r.source.ended = true;
      break;
    }
    line[n++] = c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n;
}

void init_page_scanner(PageScanner& s, os::Handle page, char* buffer, std::size_t capacity,
                       std::int64_t map_from) {
  s.source.handle = page;
  s.buffer = buffer;
  s.capacity = capacity;
  s.map_from = map_from;
}

std::optional<std::string_view> next_thread_title(PageScanner& s) {
  PageScanner::State& o = s.own;
  if (o.yielded == o.queued) {
    o.queued = o.yielded = o.arena_used = 0;
    advance(s);
    if (o.queued == 0) return std::nullopt;
  }
  return o.queue[o.yielded++];
}
