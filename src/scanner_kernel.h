// The vector kernel of the block scanner: the one pass over every byte of
// the page. It is the only part of the tool that knows about vector widths;
// the walk goes over the bits it sets.
//
// Contract. A kernel takes n words starting at p and writes for word i
// (bytes p[64i] to p[64i + 63]; bit j stands for p[64i + j]):
//   lf[i]  the line feeds;
//   ev[i]  the events: the bytes p[x] where
//          - p[x - 1] is '?' or '>' and p[x] is 't' or 'V': the second byte
//            of a "?t", where a thread-link marker that would have started
//            kLinkPairEnd bytes before ends its "showthread.php?t", or of a
//            ">V", where a view-link marker would have started the byte
//            before (the walk tells the pairs apart; "?V" and ">t" are
//            nothing);
//          - p[x] is a NUL.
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

using ScanKernel = bool (*)(const char* p, std::size_t n, std::uint64_t* lf, std::uint64_t* ev);

struct KernelInfo {
  const char* name;
  ScanKernel run;
};

// The kernels this processor and system can run, best first. The last is
// the portable one, which runs anywhere. Sets *count.
const KernelInfo* available_kernels(std::size_t* count);

// The best of them, chosen at the first call. A build may force one
// (THREADLIST_KERNEL); where the processor cannot run it, the portable
// kernel stands in.
ScanKernel best_kernel();
