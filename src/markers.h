// The two markers the scanner looks for, and where the scan kernel looks
// for the pair of bytes that marks the place where each may start. The
// scanner and the kernel share this header, so that the kernel's offsets
// are written once and checked against the markers.
#pragma once

#include <cstddef>
#include <string_view>

// The start of a thread link; its anchor text is the title.
inline constexpr std::string_view kThreadLinkMarker = "<a href=\"showthread.php?t=";
// A piece that holds this anywhere before its first NUL yields no title.
inline constexpr std::string_view kViewLinkMarker = ">View</a></span>";

// The kernel marks a place where a thread-link marker may start by the
// "?t" (of "showthread.php?t=") that stands kThreadLinkPairAt bytes after
// it: a pair that HTML seldom holds anywhere else, where the marker's
// first byte '<' is everywhere. It compares the byte there with '?' and
// the next with 't'.
inline constexpr std::size_t kThreadLinkPairAt = 23;
static_assert(kThreadLinkMarker.substr(kThreadLinkPairAt, 2) == "?t");
// A view-link marker's pair is its first two bytes, which the kernel
// compares for every byte anyway: '>' there and 'V' next.
static_assert(kViewLinkMarker.substr(0, 2) == ">V");
