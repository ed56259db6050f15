#include "scanner.h"

#include <cstring>

namespace {

// The first place in [p, end) where needle stands whole, or nullptr. The
// search runs memchr over needle[rare], a byte that seldom stands in HTML
// where needle[0] would be `rare` bytes before it, and compares the whole
// needle only there.
const char* find_bytes(const char* p, const char* end, std::string_view needle, std::size_t rare) {
  const std::size_t n = needle.size();
  if (end - p < static_cast<std::ptrdiff_t>(n)) return nullptr;
  const char* q = p + rare;
  const char* q_end = end - (n - rare) + 1;  // one past the last place needle[rare] can stand
  while (q < q_end) {
    q = static_cast<const char*>(std::memchr(q, needle[rare], static_cast<std::size_t>(q_end - q)));
    if (q == nullptr) return nullptr;
    if (std::memcmp(q - rare, needle.data(), n) == 0) return q - rare;
    ++q;
  }
  return nullptr;
}

// The '?' of "showthread.php?t=", the 'V' of ">View" and the '/' of "</a>".
constexpr std::size_t kThreadLinkRare = 23;
constexpr std::size_t kViewLinkRare = 1;
constexpr std::size_t kLinkEndRare = 1;
static_assert(kThreadLinkMarker[kThreadLinkRare] == '?' && kViewLinkMarker[kViewLinkRare] == 'V' &&
              kLinkEnd[kLinkEndRare] == '/');

}  // namespace

std::optional<std::string_view> title_after(const char* after, const char* end) {
  const void* tag_end = std::memchr(after, kTagEnd, static_cast<std::size_t>(end - after));
  if (tag_end == nullptr) return std::nullopt;
  const char* title = static_cast<const char*>(tag_end) + 1;
  const char* link_end = find_bytes(title, end, kLinkEnd, kLinkEndRare);
  if (link_end == nullptr) return std::nullopt;
  return std::string_view(title, static_cast<std::size_t>(link_end - title));
}

std::optional<std::string_view> find_thread_title(std::string_view piece) {
  const char* begin = piece.data();
  const void* nul = std::memchr(begin, '\0', piece.size());
  const char* end = nul != nullptr ? static_cast<const char*>(nul) : begin + piece.size();
  const char* link = find_bytes(begin, end, kThreadLinkMarker, kThreadLinkRare);
  if (link == nullptr || find_bytes(begin, end, kViewLinkMarker, kViewLinkRare) != nullptr)
    return std::nullopt;
  return title_after(link + kThreadLinkMarker.size(), end);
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
