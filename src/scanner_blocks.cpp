#include "scanner_blocks.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "stages.h"

namespace {

constexpr std::int64_t kWord = kWordBytes;
constexpr std::int64_t kPiece = kMaxPieceLength;

using State = BlockScanner::State;

// The walk's invariant (scanner_blocks.h), for debug builds to check.
[[maybe_unused]] bool walk_within_piece(const State& o) {
  return o.piece.start <= o.walked && o.walked <= o.piece.start + kPiece;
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

// Puts the zeros after the page's bytes that the kernel may read.
void zero_padding(State& o) { std::memset(o.region + o.length, 0, kScanPadding); }

// The page ends at the region's end: nothing more is read.
void end_page(BlockScanner& s) {
  s.own.final = true;
  s.source.ended = true;
}

// Moves the region's start `by` bytes on.
void rebase(State& o, std::int64_t by) {
  o.length -= by;
  o.walked -= by;
  o.piece.start -= by;
  o.piece.link -= by;
  o.piece.view -= by;
  o.piece.nul -= by;
}

// Before reading on at a hole of the file, passes over all of it but its
// last two pieces' length or more, in whole pieces: no piece in it holds a
// byte that counts, and the pieces after it start where they did.
void pass_hole(BlockScanner& s) {
  State& o = s.own;
  if (o.next_hole < 0 || o.read_so_far < o.next_hole) return;
  const std::int64_t at = o.read_so_far;
  const std::int64_t data = s.source.data_after(s.source.handle, at);
  std::int64_t to = at;
  if (data >= 0 && data - at >= 3 * kPiece) to = at + (data - at - 2 * kPiece) / kPiece * kPiece;
  o.next_hole = data >= 0 ? s.source.hole_after(s.source.handle, data) : -1;
  if (o.next_hole == data) o.next_hole = -1;  // only the file's end
  if (os::seek_to(s.source.handle, to, &s.source.error))
    o.read_so_far = to;
  else
    end_page(s);
}

// The page ended before the size it had when reading began: true when it
// shrank, that is, when it is now smaller than that, or its size can no
// longer be told, or it was changed meanwhile (cut, then written again to
// its old size). A file that is as it was holds no more than it gave (the
// files of /proc and /sys report sizes they do not hold).
bool shrank(const BlockScanner& s) {
  if (s.page_size < 0 || s.own.read_so_far >= s.page_size) return false;
  const std::int64_t now = s.source.size != nullptr ? s.source.size(s.source.handle) : -1;
  const std::int64_t stamp = s.source.stamp != nullptr ? s.source.stamp(s.source.handle) : -1;
  return now < s.page_size || stamp != s.page_stamp;
}

// Brings in the next block after what the walk still needs (kMostKept).
void fetch(BlockScanner& s) {
  State& o = s.own;
  std::int64_t keep = o.walked - static_cast<std::int64_t>(kLinkPairEnd);
  if (o.piece.link >= o.piece.start) keep = std::min(keep, o.piece.link);
  keep = std::max(keep, o.piece.start);
  assert(keep >= 0 && o.length - keep <= static_cast<std::int64_t>(kMostKept));
  // The byte before the kept ones stays in front of them, for the kernel.
  std::memmove(o.region - 1, o.region + keep - 1, static_cast<std::size_t>(o.length - keep + 1));
  rebase(o, keep);
  pass_hole(s);
  if (!s.source.ended) {
    const std::size_t room = s.capacity - kScanFront - kScanPadding - static_cast<std::size_t>(o.length);
    const std::size_t want = std::min(room, block_for(s.capacity));
    const std::ptrdiff_t got = s.source.read(s.source.handle, o.region + o.length, want, &s.source.error);
    if (got > 0) {
      o.length += got;
      o.read_so_far += got;
    } else {
      s.source.shrank = got == 0 && shrank(s);
      end_page(s);
    }
  }
  zero_padding(o);
}

// True when the page holds a stray CR in [from, to): a CR whose next byte
// is not a line feed, or that ends the page.
bool stray_cr_in(const State& o, std::int64_t from, std::int64_t to) {
  to = std::min(to, o.length);
  for (std::int64_t c = std::max<std::int64_t>(from, 0); c < to; ++c) {
    const void* cr = std::memchr(o.region + c, kCr, static_cast<std::size_t>(to - c));
    if (cr == nullptr) return false;
    c = static_cast<const char*>(cr) - o.region;
    if (c + 1 == o.length || o.region[c + 1] != '\n') return true;
  }
  return false;
}

// The chunk of n words at `at` holds an odd byte, or one stands just past
// it, up to `ahead`, where the walk may look on to the end of a marker. A
// Ctrl-Z in the chunk ends the page there. A stray CR is dropped, with
// every other CR from `at` on, so that the region holds the page as the
// rules see it. Returns false when the chunk must be marked again.
bool settle_odd_bytes(BlockScanner& s, std::int64_t at, std::size_t n, std::int64_t ahead) {
  State& o = s.own;
  const std::int64_t chunk_end = std::min(at + kWord * static_cast<std::int64_t>(n), o.length);
  const void* ctrl_z = std::memchr(o.region + at, kCtrlZ, static_cast<std::size_t>(chunk_end - at));
  if (ctrl_z != nullptr) {
    o.length = static_cast<const char*>(ctrl_z) - o.region;
    end_page(s);
    zero_padding(o);
  }
  if (!stray_cr_in(o, at, ahead)) return true;
  o.length = at + static_cast<std::int64_t>(drop_cr(o.region + at, static_cast<std::size_t>(o.length - at)));
  zero_padding(o);
  return false;
}

// The page ends in the chunk of n words at `at`: the marks past its end in
// its last word are dropped, and the words that hold none of it. Returns
// the words left.
std::size_t trim_to_page_end(State& o, std::int64_t at, std::size_t n) {
  n = static_cast<std::size_t>(std::max<std::int64_t>(o.length - at + kWord - 1, 0) / kWord);
  ChunkMarks& m = o.marks;
  if (n > 0) {
    const std::uint64_t keep = ~std::uint64_t{0} >> (kWord * static_cast<std::int64_t>(n) - (o.length - at));
    m.lf[n - 1] &= keep;
    m.ev[n - 1] &= keep;
  }
  sum_up(m, n);
  return n;
}

// Marks and walks the next chunk: whole words up to the page's end, or up
// to the lookahead before the region's end while more is to come. Returns
// false when the region holds too little for a word and must read more.
bool scan_chunk(BlockScanner& s) {
  State& o = s.own;
  assert(walk_within_piece(o));
  const std::int64_t at = o.walked;
  const std::int64_t usable =
      o.final ? o.length + kWord - 1 : o.length - static_cast<std::int64_t>(kLookahead);
  if (usable - at < kWord && !o.final) return false;
  std::size_t n = static_cast<std::size_t>(std::clamp<std::int64_t>((usable - at) / kWord, 0, kChunkWords));
  const bool odd = n > 0 && kLastStage >= Stage::mark && s.kernel->run(o.region + at, n, o.marks);
  const std::int64_t end = at + kWord * static_cast<std::int64_t>(n);
  if constexpr (kLastStage < Stage::walk) {
    o.walked = end;
    o.done = o.final && o.walked >= o.length;
    return true;
  }
  // The kernel sees a stray CR by the byte after it, so it cannot see one
  // as the chunk's last byte; nor those past the chunk, up to where the walk
  // looks on to the end of a marker.
  const std::int64_t ahead = end + static_cast<std::int64_t>(kLookahead);
  if ((odd || (n > 0 && stray_cr_in(o, end - 1, ahead))) && !settle_odd_bytes(s, at, n, ahead)) return true;
  if (o.final && end > o.length) n = trim_to_page_end(o, at, n);
  walk({o.region, at, n, o.marks, s.kernel->title, o.final ? o.length : kNoEnd}, o.piece, o.titles);
  o.walked = at + kWord * static_cast<std::int64_t>(n);
  o.done = o.final && o.walked >= o.length;
  assert(o.done || walk_within_piece(o));
  return true;
}

}  // namespace

void init_block_scanner(BlockScanner& s, const PageSource& source, std::int64_t page_size, char* buffer,
                        std::size_t capacity, const KernelInfo* kernel) {
  assert(capacity >= kMinScanBuffer);
  s.source = source;
  s.page_size = page_size;
  s.page_stamp = page_size >= 0 && source.stamp != nullptr ? source.stamp(source.handle) : -1;
  s.buffer = buffer;
  s.capacity = capacity;
  s.kernel = kernel != nullptr ? kernel : best_kernel();
  s.own.region = buffer + kScanFront;
  s.own.region[-1] = '\0';
  zero_padding(s.own);
  // Holes are looked for where the file has one before its end.
  if (page_size > 0 && s.source.hole_after != nullptr && s.source.data_after != nullptr) {
    const std::int64_t hole = s.source.hole_after(s.source.handle, 0);
    s.own.next_hole = hole >= 0 && hole < page_size ? hole : -1;
    os::Error ignored = 0;
    if (!os::seek_to(s.source.handle, 0, &ignored)) s.own.next_hole = -1;
  }
}

std::optional<std::string_view> walk_on(BlockScanner& s) {
  State& o = s.own;
  o.titles.count = o.yielded = 0;
  while (o.titles.count == 0 && !o.done)
    if (!scan_chunk(s)) fetch(s);
  if (o.titles.count == 0) return std::nullopt;
  return o.titles.title[o.yielded++];
}
