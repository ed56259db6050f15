// Reading a saved thread-listing page and finding the thread titles in it.
//
// The page is read as text: every CR byte is dropped wherever it stands, and
// the first Ctrl-Z byte ends the page. What remains is cut into line pieces:
// a piece ends after a line feed, or after kMaxPieceLength bytes, whichever
// comes first. Each piece is searched on its own, up to its first NUL byte.
//
// The scanner's words for stretches of the page, each with one meaning:
//   piece   a line piece, as above; it yields at most one title.
//   word    64 bytes that the kernel marks as one: bit j of the word's
//           marks stands for its byte j (scan_kernel.h).
//   chunk   the words, kChunkWords at most, that the kernel marks in one
//           call and the walk then goes over.
//   block   the bytes that one read brings into the buffer.
//   region  the bytes the walk runs over now: a window's, or the buffer's.
//   window  a stretch of a regular file mapped into memory: window_size
//           bytes, or fewer at the file's end.
//   view    the bytes of a view-link marker (kViewLinkMarker): a piece
//           that holds one yields no title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "markers.h"
#include "platform.h"
#include "scan_kernel.h"

// The tool's rule: a line is searched in pieces of at most 2047 bytes, so
// that a piece with a NUL after it fills a line buffer of 2048 bytes.
inline constexpr std::size_t kLineBufferSize = 2048;
inline constexpr std::size_t kMaxPieceLength = kLineBufferSize - 1;

inline constexpr char kTagEnd = '>';
inline constexpr std::string_view kLinkEnd = "</a>";

// The raw page, read through a seam that tests replace to inject faults.
struct PageSource {
  os::Handle handle = os::kNoHandle;
  os::ReadFn read = os::read_some;
  os::Error error = 0;  // the first read error; the page ends there
  bool ended = false;   // end of file, a Ctrl-Z, or a read error was met
};

// Yields the title of the first thread link in one line piece, or nothing
// when the piece has no link, holds the view-link marker anywhere, or its
// link has no tag end or no link end after it. The title is a stretch of
// piece.
std::optional<std::string_view> find_thread_title(std::string_view piece);

// The plain reader: one text-mode byte at a time, like a C runtime's text
// stream. It is the reference the fast scanner is tested against; its
// blocks are a C runtime's usual 4096 bytes.
struct PlainReader {
  PageSource source;
  char raw[4096];
  std::size_t pos = 0;  // pos <= len: raw[pos, len) is read but not yet used
  std::size_t len = 0;
};

// Fills line with the next line piece and a NUL after it. Returns the
// piece's length; 0 when the page is exhausted (its end, a Ctrl-Z, or a
// read error, which source.error then holds).
std::size_t read_line_piece(PlainReader& reader, char (&line)[kLineBufferSize]);

// The fast scanner. The vector kernel marks a chunk in one pass: the line
// feeds, and the places where something may start that the walk must look
// at. The walk goes over the marked bits in page order, keeping track of
// the pieces, and looks closer only where a marker may start. Regular
// files of some size are read through windows mapped from the file;
// everything else, and whatever a window cannot take (a CR that is not
// before a line feed, the page's last bytes, bytes added while it is
// read), is read into the buffer in blocks.

// A word: one bit for each of its bytes in a std::uint64_t of marks.
inline constexpr std::size_t kWordBytes = 64;
// A kernel call's set-up is spread over 8 KiB, and the chunk's bytes and
// marks (8 + 2 KiB) are still in the first-level cache when the walk goes
// over them. The chunk bounds the queue and the arena below.
inline constexpr std::size_t kChunkWords = 128;
inline constexpr std::size_t kChunkBytes = kWordBytes * kChunkWords;
// Zeros after the page's bytes in the buffer, for the kernel's reads past
// them. On the page's last chunk the kernel marks the last word whole, up
// to 63 bytes past the page's end, and reads kKernelOverread bytes past
// that word: 95 bytes, which 128 rounds up.
inline constexpr std::size_t kScanPadding = 128;
static_assert(kScanPadding >= kWordBytes - 1 + kKernelOverread);

// The smallest buffer a PageScanner may be given. When the walk needs more
// of the page, the buffer keeps the unfinished piece's walked bytes (fewer
// than kLineBufferSize) and the bytes not yet walked (fewer than
// kWordBytes + kKernelOverread, so fewer than kScanPadding); then comes
// room for at least kLineBufferSize bytes more, and the padding.
inline constexpr std::size_t kMinScanBuffer = 2 * kLineBufferSize + 2 * kScanPadding;

// map_from for a scanner that never maps: no file is that big.
inline constexpr std::int64_t kNeverMap = INT64_MAX;

struct PageScanner {
  // Set by the caller before the first call; init_page_scanner sets the
  // page's handle, the buffer and map_from. The scanner sets source.error
  // and source.ended.
  PageSource source;
  char* buffer = nullptr;  // at least kMinScanBuffer bytes, for reading the page
  std::size_t capacity = 0;
  ScanKernel kernel = nullptr;        // nullptr: the best this processor runs
  std::int64_t map_from = kNeverMap;  // map regular files of at least this many bytes
  // Bytes mapped at a time: rounded down to a multiple of
  // os::kMapAlignment, and at least two of them, so that the next window,
  // which starts at or before the unfinished piece, starts past the last
  // one's start. 1 MiB spreads each window's map and unmap calls over many
  // chunks, while the pages it backs up front stay few.
  std::size_t window_size = std::size_t{1} << 20;

  // The scanner's own, set up by its first call; the caller leaves it alone.
  struct State {
    enum class Mode { kStart, kReading, kMapped, kDone } mode = Mode::kStart;
    // The region. Mapped, it is the window's bytes, the file's from
    // window_offset on; read, it is the buffer, holding the bytes from the
    // start of an unfinished piece on, with no CR but before a line feed,
    // and kScanPadding zeros after them: length + kScanPadding <= capacity.
    const char* region = nullptr;
    std::int64_t length = 0;         // bytes of the page in the region
    bool final = false;              // the page ends at region[length]
    std::int64_t window_offset = 0;  // where the mapped window starts in the file
    std::size_t window_length = 0;   // and how many bytes are mapped
    // A regular file's size when the scan began (-1 for a pipe or a
    // device), and where its next block is read from: a file that ends
    // before that size shrank while it was read.
    std::int64_t file_size = -1;
    std::int64_t read_offset = 0;
    // The walk. Positions are offsets into the region. A piece's link,
    // view and NUL count only at or after its start; one before it belongs
    // to an earlier piece, so a piece's end resets nothing.
    // Invariant: piece.start <= walked <= piece.start + kMaxPieceLength.
    std::int64_t walked = 0;  // [0, walked) is walked
    struct Piece {
      std::int64_t start = 0;  // where the current piece starts
      std::int64_t link = 0;   // its thread link, if >= start
      std::int64_t view = 0;   // a view in it, if >= start
      std::int64_t nul = 0;    // its first NUL, if >= start
    } piece;
    // The kernel's marks for the chunk being walked.
    std::uint64_t lf[kChunkWords];
    std::uint64_t ev[kChunkWords];
    // Titles found and not yet yielded. A walk over one chunk queues one
    // title at most for each piece that ends in it. Such a piece starts at
    // most kMaxPieceLength bytes before the chunk and holds its link whole:
    // the marker, a tag end and a link end, kLeastLink (31) bytes at least.
    // Pieces do not overlap, so (kChunkBytes + kMaxPieceLength) / kLeastLink
    // titles at most; kLineBufferSize and + 2 leave a margin over that.
    static constexpr std::size_t kLeastLink = kThreadLinkMarker.size() + 1 + kLinkEnd.size();
    static constexpr std::size_t kQueueSize = (kChunkBytes + kLineBufferSize) / kLeastLink + 2;
    std::string_view queue[kQueueSize];
    std::size_t queued = 0;
    std::size_t yielded = 0;
    // A mapped region's titles are copied here, so that no title points
    // into a window, which may be unmapped before the title is yielded.
    // Each title lies inside its piece, so the titles of one walk take
    // kChunkBytes + kMaxPieceLength bytes at most; the arena leaves a
    // margin of a line buffer over that.
    char arena[kChunkBytes + 2 * kLineBufferSize];
    std::size_t arena_used = 0;
  } own;
};

// Sets scanner, fresh from its constructor, to scan the page open at
// `page`, reading it with os::read_some into buffer[0, capacity), which
// must hold at least kMinScanBuffer bytes, or mapping it when it is a
// regular file of at least map_from bytes.
void init_page_scanner(PageScanner& scanner, os::Handle page, char* buffer, std::size_t capacity,
                       std::int64_t map_from);

// Yields the next thread title of the page, in page order, or nothing when
// the page is exhausted (its end, a Ctrl-Z, or a read error, which
// source.error then holds). The title is valid until the next call.
std::optional<std::string_view> next_thread_title(PageScanner& scanner);
