#include "scanner.h"

#include <algorithm>
#include <bit>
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
std::optional<std::string_view> title_after(const char* b, std::int64_t from, std::int64_t end) {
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
constexpr std::int64_t kView = kViewLinkMarker.size();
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

void queue_title(PageScanner& s, std::string_view title) {
  PageScanner::State& o = s.own;
  if (o.region != s.buffer) {
    char* copy = o.arena + o.arena_used;
    std::memcpy(copy, title.data(), title.size());
    o.arena_used += title.size();
    title = {copy, title.size()};
  }
  o.queue[o.queued++] = title;
}

// The walk over one chunk's marks: words [0, n) starting at region offset
// `at`. Piece boundaries come from the line feeds and, within a long line,
// from the length limit; a piece's thread link is judged when the piece
// ends, once it is known that no view-link marker stands in it. While no
// link waits for its piece to end, words without events are skipped
// without a look at their line feeds: the piece start is brought up to
// date only where an event needs it.
void walk_chunk(PageScanner& s, std::int64_t at, std::size_t n) {
  PageScanner::State& o = s.own;
  const char* const b = o.region;
  const std::uint64_t* const lf = o.lf;
  const std::uint64_t* const ev = o.ev;
  const std::int64_t limit = o.final ? o.length : kNoLimit;  // no byte of the page from here on
  std::int64_t ps = o.piece.start, link = o.piece.link, view = o.piece.view, nul = o.piece.nul;

  // The piece [ps, end) ends.
  auto close_piece = [&](std::int64_t end) {
    if (link < ps || view >= ps) return;
    if (auto title = title_after(b, link + kLink, nul >= ps ? nul : end)) queue_title(s, *title);
  };
  // Ends the pieces that the length limit ends at or before x.
  auto cross = [&](std::int64_t x) {
    while (x >= ps + kPiece && ps + kPiece < limit) {
      close_piece(ps + kPiece);
      ps += kPiece;
    }
  };
  auto word_start = [&](std::size_t i) { return at + kWord * static_cast<std::int64_t>(i); };

  std::size_t i = 0;
  std::size_t consulted = 0;  // ps takes in every line feed of the words before this one
  for (;;) {
    if (link < ps) {
      while (i < n && ev[i] == 0) ++i;
      // Nothing waits for a piece to end, so only the last line feed
      // before word i matters, and the length limit after it.
      for (std::size_t k = i; k > consulted; --k) {
        if (lf[k - 1] != 0) {
          ps = word_start(k) - std::countl_zero(lf[k - 1]);
          break;
        }
      }
      std::int64_t last = std::min(word_start(i), limit) - 1;
      if (last >= ps + kPiece) ps += (last - ps) / kPiece * kPiece;
      consulted = i;
    } else {
      // A link waits for its piece to end: at a line feed, an event that
      // may cancel it, or the length limit.
      std::int64_t before_end =
          std::clamp<std::int64_t>((ps + kPiece - at) / kWord, 0, static_cast<std::int64_t>(n));
      while (static_cast<std::int64_t>(i) < before_end && (lf[i] | ev[i]) == 0) ++i;
      consulted = i;
    }
    if (i == n) break;
    const std::int64_t w = word_start(i);
    const std::uint64_t lines = lf[i];
    for (std::uint64_t bits = lines | ev[i]; bits != 0; bits &= bits - 1) {
      const std::int64_t x = w + std::countr_zero(bits);
      cross(x);
      if ((lines & bits & (~bits + 1)) != 0) {
        close_piece(x + 1);
        ps = x + 1;
        continue;
      }
      switch (b[x]) {
        case '<':  // the piece's first thread link, whole inside the piece and before any NUL
          if (link < ps && nul < ps && x + kLink <= ps + kPiece && x + kLink <= limit &&
              std::memcmp(b + x, kThreadLinkMarker.data(), kLink) == 0)
            link = x;
          break;
        case '>':
          if (view < ps && nul < ps && x + kView <= ps + kPiece && x + kView <= limit &&
              std::memcmp(b + x, kViewLinkMarker.data(), kView) == 0)
            view = x;
          break;
        case '\0':
          if (nul < ps) nul = x;
          break;
        default:  // a Ctrl-Z or a stray CR is dealt with before the walk
          break;
      }
    }
    cross(w + kWord - 1);
    consulted = ++i;
  }
  if (o.final && word_start(n) >= o.length) {
    cross(o.length - 1);
    close_piece(o.length);
    ps = o.length;
  }
  o.piece = {ps, link, view, nul};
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

void zero_padding(PageScanner& s) { std::memset(s.buffer + s.own.length, 0, kScanPadding); }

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
  std::memmove(s.buffer, s.buffer + o.piece.start, static_cast<std::size_t>(o.length - o.piece.start));
  rebase(o, o.piece.start);
  std::ptrdiff_t got = 0;
  if (!s.source.ended) {
    std::size_t room = s.capacity - kScanPadding - static_cast<std::size_t>(o.length);
    got = s.source.read(s.source.handle, s.buffer + o.length, room, &s.source.error);
  }
  if (got <= 0)
    end_page(s);
  else
    o.length += got;
  zero_padding(s);
}

// The kernel saw a Ctrl-Z or a CR not before a line feed in the chunk at
// `at`. A Ctrl-Z ends the page. A CR is dropped, with every other CR
// after `at`, from a read region; a mapped region cannot drop it, so the
// scan goes on by reading. Returns false when the chunk must be marked
// again.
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

// Marks and walks the next chunk. Where the region is a window it runs
// guarded, and touches the window nowhere else.
void scan_chunk(void* arg) {
  PageScanner& s = *static_cast<PageScanner*>(arg);
  PageScanner::State& o = s.own;
  const std::int64_t at = o.walked;
  std::int64_t usable = kernel_end(o);
  std::size_t n = static_cast<std::size_t>(
      std::min<std::int64_t>((usable - at + (o.final ? kWord - 1 : 0)) / kWord, kChunkWords));
  if (s.kernel(o.region + at, n, o.lf, o.ev) && !settle_odd_bytes(s, at, n)) return;
  if (o.final && at + kWord * static_cast<std::int64_t>(n) > o.length) {
    n = static_cast<std::size_t>(std::max<std::int64_t>(o.length - at + kWord - 1, 0) / kWord);
    if (n > 0) {
      std::uint64_t keep = ~std::uint64_t{0} >> (kWord * static_cast<std::int64_t>(n) - (o.length - at));
      o.lf[n - 1] &= keep;
      o.ev[n - 1] &= keep;
    }
  }
  walk_chunk(s, at, n);
  o.walked = at + kWord * static_cast<std::int64_t>(n);
}

void start(PageScanner& s) {
  PageScanner::State& o = s.own;
  if (s.kernel == nullptr) s.kernel = best_kernel();
  forget_piece_marks(o);
  o.mode = Mode::kReading;
  o.region = s.buffer;
  zero_padding(s);
  constexpr auto kAlignment = static_cast<std::size_t>(os::kMapAlignment);
  s.window_size = std::max(s.window_size / kAlignment, std::size_t{2}) * kAlignment;
  std::int64_t size = s.map_from == kNeverMap ? -1 : os::mappable_size(s.source.handle);
  if (size < s.map_from) return;
  os::Error ignored = 0;
  std::size_t first = static_cast<std::size_t>(std::min<std::int64_t>(s.window_size, size));
  const char* mapped = os::map_file(s.source.handle, 0, first, &ignored);
  if (mapped == nullptr) return;
  o.mode = Mode::kMapped;
  o.region = mapped;
  o.window_length = first;
  o.length = static_cast<std::int64_t>(first);
  o.file_size = size;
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
