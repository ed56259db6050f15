// The block scanner: reads the page in blocks into one buffer that it uses
// again and again, has the kernel mark each chunk of a block while the
// chunk is in the processor's cache, drops odd bytes, and walks the marks.
// It finds the same titles as the plain reader (scanner.h).
//
// A hole in a sparse file reads as NUL bytes, which end every piece's
// searchable text where they stand: of a long hole the scanner reads only
// its ends, and passes over the rest in steps of whole pieces, which
// leaves every piece after it where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "scanner.h"
#include "scanner_kernel.h"
#include "scanner_walk.h"

// Zeros before and after the page's bytes in the buffer: the kernel reads
// the byte before the first word it marks, and the page's last word whole.
// 64 bytes in front keep the page's bytes aligned as the buffer is.
inline constexpr std::size_t kScanFront = kWordBytes;
inline constexpr std::size_t kScanPadding = kWordBytes;
// Bytes past the walked words that the scanner holds back while more of
// the page is to come: the walk may read up to 15 bytes past them, to the
// end of a view-link marker whose pair it takes (scanner_walk.h).
inline constexpr std::size_t kLookahead = kViewLinkMarker.size() - 1;
// What the buffer keeps of the page when it reads more: the bytes not yet
// walked (fewer than a word and the lookahead), and from the last
// kLinkPairEnd bytes walked or the waiting link's marker on, whichever
// comes first, but not before the piece's start: a link waits only in a
// piece no longer than kMaxPieceLength.
inline constexpr std::size_t kMostKept = kMaxPieceLength + kWordBytes + kLookahead;
// The smallest buffer a BlockScanner may be given: what it keeps, room for
// a line buffer's bytes more, and the zeros around them.
inline constexpr std::size_t kMinScanBuffer = kScanFront + kMostKept + kLineBufferSize + kScanPadding;
// The size of the block that a buffer of `capacity` bytes reads at a time.
constexpr std::size_t block_for(std::size_t capacity) {
  return capacity - kScanFront - kMostKept - kScanPadding;
}

struct BlockScanner {
  // The caller's, set by init_block_scanner; the scanner sets only
  // source.error, source.shrank and source.ended.
  PageSource source;
  std::int64_t page_size = -1;   // a regular file's size when reading began, or -1
  std::int64_t page_stamp = -1;  // when it had last changed then (os::change_stamp), or -1
  char* buffer = nullptr;
  std::size_t capacity = 0;
  const KernelInfo* kernel = nullptr;

  // The scanner's own.
  struct State {
    // The region: page bytes from region[0] to region[length], with
    // kScanPadding zeros after them and kScanFront bytes before them that
    // hold the byte before region[0], or a zero.
    // Invariant: piece.start <= walked <= piece.start + kMaxPieceLength,
    // and walked <= length + kWordBytes.
    char* region = nullptr;
    std::int64_t length = 0;
    bool final = false;            // the page ends at region[length]
    bool done = false;             // the page's last piece has been walked
    std::int64_t walked = 0;       // region[0, walked) has been walked
    std::int64_t read_so_far = 0;  // bytes of the file read, or passed over in a hole
    std::int64_t next_hole = -1;   // where the file's next hole starts, if it has one
    Piece piece;
    ChunkMarks marks;
    Titles titles;  // found and not yet all yielded
    std::size_t yielded = 0;
  } own;
};

// Sets scanner up to read `source` into buffer[0, capacity), which must
// hold at least kMinScanBuffer bytes, and to mark it with `kernel`
// (nullptr: the best this processor runs). page_size is the page's size
// as a regular file when reading began, or -1.
void init_block_scanner(BlockScanner& scanner, const PageSource& source, std::int64_t page_size, char* buffer,
                        std::size_t capacity, const KernelInfo* kernel = nullptr);

// The next thread title of the page, in page order, or nothing when the
// page is exhausted: its end, a Ctrl-Z, a read error (source.error), or a
// file that ended before page_size and is now smaller (source.shrank). The
// title is valid until the next call. A title that the last walk found
// costs a few operations; walk_on makes the next walk.
std::optional<std::string_view> walk_on(BlockScanner& scanner);
inline std::optional<std::string_view> next_thread_title(BlockScanner& scanner) {
  BlockScanner::State& o = scanner.own;
  if (o.yielded < o.titles.count) [[likely]]
    return o.titles.title[o.yielded++];
  return walk_on(scanner);
}
