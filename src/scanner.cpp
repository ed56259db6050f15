#include "scanner.h"

#include <algorithm>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>
#endif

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

// The '?' of "showthread.php?t=", and the 'V' of ">View": bytes that
// rarely follow the needle's first byte at that distance in HTML.
constexpr std::size_t kThreadLinkRare = 23;
constexpr std::size_t kViewLinkRare = 1;
static_assert(kThreadLinkMarker[kThreadLinkRare] == '?' && kViewLinkMarker[kViewLinkRare] == 'V');

const char* find_marker(const char* p, const char* end) {
  return find_bytes(p, end, kThreadLinkMarker, kThreadLinkRare);
}

// The title of the thread link that starts at link in a piece's searchable
// text, or nothing when the text holds the view-link marker anywhere or
// the link has no tag end or no link end.
std::optional<std::string_view> title_of_link(std::string_view text, std::size_t link) {
  const char* begin = text.data();
  if (find_bytes(begin, begin + text.size(), kViewLinkMarker, kViewLinkRare) != nullptr) return std::nullopt;
  std::size_t tag_end = text.find(kTagEnd, link + kMarkerLength);
  if (tag_end == std::string_view::npos) return std::nullopt;
  std::size_t title = tag_end + 1;
  std::size_t link_end = text.find(kLinkEnd, title);
  if (link_end == std::string_view::npos) return std::nullopt;
  return text.substr(title, link_end - title);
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

// The start of the line that holds position pos, given that from is a
// piece boundary at or before pos: one past the last line feed in
// [from, pos), or from. A short line is found by a short walk back, a
// long one by memchr forward over the rest.
std::size_t line_start(const char* b, std::size_t from, std::size_t pos) {
  constexpr std::size_t kWalk = 64;
  std::size_t stop = pos - std::min(pos - from, kWalk);
  for (std::size_t i = pos; i > stop; --i)
    if (b[i - 1] == '\n') return i;
  std::size_t start = from;
  while (const void* nl = std::memchr(b + start, '\n', stop - start))
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1;
  return start;
}

// The piece boundary at or before pos.
std::size_t piece_start_of(const PageScanner& s, std::size_t pos) {
  std::size_t line = line_start(s.buffer, s.piece_start, pos);
  return line + (pos - line) / kMaxPieceLength * kMaxPieceLength;
}

// True when every CR in [p, p + n) stands directly before a line feed.
// Such CRs may stay in the buffer: no marker, tag end or link end holds a
// CR or a line feed, so a CR just before a line feed changes no title, and
// it moves no piece boundary that lies before it. Dropping them would cost
// a pass over every line of a CR LF page.
[[gnu::always_inline]] inline bool crs_only_before_lf_impl(const char* p, std::size_t n) {
  // Checked a long stride at a time: the compares are cheap, gathering
  // their verdict is not.
  constexpr std::size_t kStride = 256;
  if (n == 0) return true;
  if (p[n - 1] == kCr) return false;  // its line feed, if any, is not read yet
  std::size_t i = 0;
  for (; i + kStride < n; i += kStride) {
    unsigned char stray = 0;
    for (std::size_t k = i; k < i + kStride; ++k)
      stray |= static_cast<unsigned char>((p[k] == kCr) & (p[k + 1] != '\n'));
    if (stray != 0) return false;
  }
  for (; i + 1 < n; ++i)
    if (p[i] == kCr && p[i + 1] != '\n') return false;
  return true;
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same loop compiled for AVX2, which halves the time of this one pass
// over every byte of the page.
__attribute__((target("avx2"))) bool crs_only_before_lf_avx2(const char* p, std::size_t n) {
  return crs_only_before_lf_impl(p, n);
}

// Asked of the processor on first use rather than by a start-up
// constructor: a short run should not pay for it.
bool has_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the system saves the YMM registers
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}

bool crs_only_before_lf(const char* p, std::size_t n) {
  static const bool avx2 = has_avx2();
  return avx2 ? crs_only_before_lf_avx2(p, n) : crs_only_before_lf_impl(p, n);
}
#else
bool crs_only_before_lf(const char* p, std::size_t n) { return crs_only_before_lf_impl(p, n); }
#endif

// Moves the unsettled bytes to the front and reads the next block after
// them, applying the text-mode rules to the new bytes only.
void refill(PageScanner& s) {
  if (s.piece_start > 0) {
    std::memmove(s.buffer, s.buffer + s.piece_start, s.length - s.piece_start);
    s.length -= s.piece_start;
    s.search_from -= s.piece_start;
    s.piece_start = 0;
  }
  if (s.source.ended) return;
  char* fresh = s.buffer + s.length;
  std::ptrdiff_t got = s.source.read(s.source.handle, fresh, s.capacity - s.length, &s.source.error);
  if (got <= 0) {
    s.source.ended = true;
    return;
  }
  std::size_t n = static_cast<std::size_t>(got);
  if (const void* z = std::memchr(fresh, kCtrlZ, n)) {
    n = static_cast<std::size_t>(static_cast<const char*>(z) - fresh);
    s.source.ended = true;
  }
  s.length += crs_only_before_lf(fresh, n) ? n : drop_cr(fresh, n);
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

std::optional<std::string_view> next_thread_title(PageScanner& s) {
  for (;;) {
    const char* b = s.buffer;
    if (const char* m = find_marker(b + s.search_from, b + s.length)) {
      std::size_t at = static_cast<std::size_t>(m - b);
      std::size_t start = piece_start_of(s, at);
      std::size_t room = std::min(start + kMaxPieceLength, s.length);
      // Finding the line start showed [start, at) free of line feeds.
      const void* nl = std::memchr(b + at, '\n', room - at);
      bool whole = nl != nullptr || start + kMaxPieceLength <= s.length || s.source.ended;
      if (whole) {
        std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1 : room;
        s.piece_start = s.search_from = end;
        std::string_view text = until_nul({b + start, end - start});
        // The marker at `at` is the piece's first, so only a NUL before
        // its end can hide it.
        if (at - start + kMarkerLength > text.size()) continue;
        if (auto title = title_of_link(text, at - start)) return title;
        continue;
      }
      // The piece runs past what is read: keep it and read on.
      s.piece_start = start;
      s.search_from = at;
    } else {
      if (s.source.ended) return std::nullopt;
      // A marker may begin in the last bytes and end in the next block.
      std::size_t keep = s.length - std::min(s.length, kMarkerLength - 1);
      keep = std::max(keep, s.search_from);
      s.piece_start = piece_start_of(s, keep);
      s.search_from = keep;
    }
    refill(s);
  }
}
