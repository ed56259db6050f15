// The vector kernel of the block scanner: the one pass over every byte of
// the page. It is the only part of the tool that knows about vector widths;
// the walk goes over the bits it sets.
//
// Contract. A kernel takes n words starting at p, at most kChunkWords, and
// writes into a ChunkMarks for word i (bytes p[64i] to p[64i + 63]; bit j
// stands for p[64i + j]):
//   lf[i]  the line feeds;
//   ev[i]  the events: the bytes p[x] where
//          - p[x - 1] is '?' or '>' and p[x] is 't' or 'V': the second byte
//            of a "?t", where a thread-link marker that would have started
//            kLinkPairEnd bytes before ends its "showthread.php?t", or of a
//            ">V", where a view-link marker would have started the byte
//            before (the walk tells the pairs apart; "?V" and ">t" are
//            nothing);
//          - p[x] is a NUL;
// and which words hold any mark at all: bit i % 64 of lf_words[i / 64] is
// set exactly when lf[i] is not 0, and of ev_words[i / 64] when ev[i] is
// not (bits past the n words are clear), so that the walk finds the next
// word that matters in a few operations, however far it is.
// It returns true when the words hold an odd byte: a Ctrl-Z, or a stray CR,
// a CR from p[-1] on whose next byte, in the words, is not a line feed.
//
// The events are candidates: the walk confirms each marker with one
// compare. Pairs are seen by their second byte, and a CR by the byte after
// it, so that a kernel never looks ahead: it reads p[-1, 64n) and nothing
// else, and needs no alignment. Every kernel sets exactly the same bits
// for the same bytes; only their speed differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanner.h"

// Bytes in a word: one bit for each of them in a std::uint64_t of marks.
inline constexpr std::size_t kWordBytes = 64;

// Where the "?t" pair ends in a thread-link marker: a pair that HTML seldom
// holds anywhere else, where the marker's first byte '<' is everywhere.
inline constexpr std::size_t kLinkPairEnd = 24;
static_assert(kThreadLinkMarker.substr(kLinkPairEnd - 1, 2) == "?t");
// A view-link marker's pair is its first two bytes.
inline constexpr std::size_t kViewPairEnd = 1;
static_assert(kViewLinkMarker.substr(0, 2) == ">V");

// Words that a kernel marks in one call, at most: a chunk, whose bytes and
// marks (8 + 2 KiB) stay in the first-level cache while the walk goes over
// them.
inline constexpr std::size_t kChunkWords = 128;
inline constexpr std::size_t kSummaryWords = kChunkWords / 64;

// A chunk's marks (the contract above).
struct ChunkMarks {
  std::uint64_t lf[kChunkWords];
  std::uint64_t ev[kChunkWords];
  std::uint64_t lf_words[kSummaryWords];
  std::uint64_t ev_words[kSummaryWords];
};

using ScanKernel = bool (*)(const char* p, std::size_t n, ChunkMarks& marks);

// Sets the summaries of `marks` from lf[0, n) and ev[0, n), one word at a
// time: the portable kernel's way, and the block scanner's once it has
// cleared a chunk's bits past the page's end.
void sum_up(ChunkMarks& marks, std::size_t n);

// The title of a link whose marker ends at `after`, in text that ends at
// `end`, as title_after (scanner.h) finds it, a vector of bytes at a time;
// or a view without data (nullptr) where there is none. It may read up to
// kWordBytes - 1 bytes past `end`, which the block scanner's buffer holds.
using TitleFinder = std::string_view (*)(const char* after, const char* end);

struct KernelInfo {
  const char* name;
  ScanKernel run;
  TitleFinder title;
};

// The kernels this processor and system can run, best first. The last is
// the portable one, which runs anywhere. Sets *count.
const KernelInfo* available_kernels(std::size_t* count);

// The best of them, chosen at the first call. A build may force one
// (THREADLIST_KERNEL); where the processor cannot run it, the portable
// kernel stands in.
const KernelInfo* best_kernel();
