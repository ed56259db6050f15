// The vector kernel of the block scanner: the one pass over every byte of
// the page. It is the only part of the tool that knows about vector
// widths; the scanner walks the bits it sets.
//
// Contract. A kernel takes n 64-byte words starting at p, and writes for
// word i (bytes p[64i] to p[64i + 63]; bit j stands for p[64i + j]):
//   lf[i]  the line feeds;
//   ev[i]  the bytes where something may start that the scanner must look at:
//          - a byte kThreadLinkPairAt (23) bytes before "?t": where a
//            thread-link marker would start whose "?t" (of
//            "showthread.php?t=") stands there (markers.h);
//          - '>' followed by 'V': the start of a possible view-link marker;
//          - a NUL, a Ctrl-Z, or a CR that is not followed by a line feed.
// It returns true when one of the n words holds a Ctrl-Z or such a CR.
//
// The bits are candidates: the scanner confirms each marker with one
// compare. A kernel reads p[0, 64n + kKernelOverread) and nothing else, and
// needs no alignment. Every kernel sets exactly the same bits for the same
// bytes; only their speed differs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "markers.h"

// How far past its last word a kernel may read. Its loads for the "?t"
// pair start kThreadLinkPairAt and kThreadLinkPairAt + 1 bytes past each
// vector's start, so the word's last vector reads 24 bytes past the word;
// the kernels need no more than that. 32 rounds it up, with room to
// spare: any value of at least 24 is right, and a bigger one only makes
// the scanner stop a little earlier before it reads or maps more.
inline constexpr std::size_t kKernelOverread = 32;
static_assert(kKernelOverread >= kThreadLinkPairAt + 1);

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
