#include "scanner.h"

#include <algorithm>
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

// The first full thread-link marker in [p, end), or nullptr. Candidates
// are screened 32 at a time on two of the marker's bytes, a test the
// compiler turns into vector compares; only survivors are compared whole.
const char* find_marker(const char* p, const char* end) {
  constexpr std::size_t kRare = 23;  // the '?' of "showthread.php?t="
  static_assert(kThreadLinkMarker[0] == '<' && kThreadLinkMarker[kRare] == '?');
  constexpr std::size_t kStride = 32;
  if (end - p < static_cast<std::ptrdiff_t>(kMarkerLength)) return nullptr;
  const char* last = end - kMarkerLength;  // the last place a marker can start
  for (; last - p >= static_cast<std::ptrdiff_t>(kStride); p += kStride) {
    unsigned char any = 0;
    for (std::size_t k = 0; k < kStride; ++k)
      any |= static_cast<unsigned char>((p[k] == '<') & (p[k + kRare] == '?'));
    if (any == 0) continue;
    for (std::size_t k = 0; k < kStride; ++k)
      if (p[k] == '<' && std::memcmp(p + k, kThreadLinkMarker.data(), kMarkerLength) == 0) return p + k;
  }
  for (; p <= last; ++p)
    if (*p == '<' && std::memcmp(p, kThreadLinkMarker.data(), kMarkerLength) == 0) return p;
  return nullptr;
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
// piece boundary at or before pos. Short lines are found by a short walk
// back; long ones by memchr forward over the rest.
std::size_t line_start(const char* b, std::size_t from, std::size_t pos) {
  constexpr std::size_t kWalk = 256;
  std::size_t stop = pos - std::min(pos - from, kWalk);
  for (std::size_t i = pos; i > stop; --i)
    if (b[i - 1] == '\n') return i;
  std::size_t start = from;
  for (;;) {
    const void* nl = std::memchr(b + start, '\n', stop - start);
    if (nl == nullptr) return start;
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1;
  }
}

// The piece boundary at or before pos.
std::size_t piece_start_of(const PageScanner& s, std::size_t pos) {
  std::size_t line = line_start(s.buffer, s.piece_start, pos);
  return line + (pos - line) / kMaxPieceLength * kMaxPieceLength;
}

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
  s.length += drop_cr(fresh, n);
}

}  // namespace

std::optional<std::string_view> find_thread_title(std::string_view piece) {
  std::string_view text = until_nul(piece);
  std::size_t link = text.find(kThreadLinkMarker);
  if (link == std::string_view::npos) return std::nullopt;
  if (text.find(kViewLinkMarker) != std::string_view::npos) return std::nullopt;
  std::size_t tag_end = text.find(kTagEnd, link + kMarkerLength);
  if (tag_end == std::string_view::npos) return std::nullopt;
  std::size_t title = tag_end + 1;
  std::size_t link_end = text.find(kLinkEnd, title);
  if (link_end == std::string_view::npos) return std::nullopt;
  return text.substr(title, link_end - title);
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
      const void* nl = std::memchr(b + start, '\n', room - start);
      bool whole = nl != nullptr || start + kMaxPieceLength <= s.length || s.source.ended;
      if (whole) {
        std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1 : room;
        s.piece_start = s.search_from = end;
        if (auto title = find_thread_title({b + start, end - start})) return title;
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
