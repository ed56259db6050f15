// The kernel's loop, written once over a vector interface V and included
// once per instruction set by scanner_kernel.cpp, inside that set's target
// region, so that every operation compiles to that set's instructions. No
// include guard: each inclusion defines kernel<V> in its own namespace.
//
// V gives kWidth (bytes per vector, dividing 64), a byte vector type B, a
// mask type M and:
//   load(p)        kWidth bytes from p, any alignment
//   splat(c)       c in every byte
//   eq(a, b)       M: the bytes where a and b are equal
//   pair(v, b)     M: the bytes of v that end a pair, where b holds the
//                  byte before each ('?' or '>' then 't' or 'V')
//   either(m, n), but_not(m, n): m | n, m & ~n
//   bits(m)        the mask as kWidth bits, bit j for byte j
//   any(m)         true when some byte is set
//   none()         an empty mask
//   kWordsAtOnce   64-bit integers that zero_words looks at in one go
//                  (dividing 64)
//   zero_words(w)  bit k set where w[k] is 0, for k < kWordsAtOnce
//   calm()         B: where rare() starts
//   rare(r, b, lf) r with the bytes of b taken in (below), where lf is the
//                  mask of the line feeds of the bytes after b's
//   stirred(r)     true when rare() found a byte that may be rare
//
// The quick pass looks at three things a vector: the line feeds, the
// pairs, and the bytes that may be rare (a NUL, a Ctrl-Z or a stray CR),
// which it only notes; a chunk where one may be is marked again exactly.
// Pages hold them seldom, so a chunk costs the quick pass alone.
//
// The rare bytes are looked for among the bytes before (b): with
// g = b ^ 0x15, plus 1 where the byte after b is a line feed, g <= 0x18
// exactly for b in 0x00-0x07, 0x0d (a CR, unless a line feed follows it:
// the 1 lifts it over) and 0x10-0x1f, and for 0xea before a line feed;
// never for TAB, LF, the printable bytes or any other of UTF-8's. The NUL
// and the Ctrl-Z are among them, wherever they stand but as a chunk's last
// byte, which is looked at alone. One xor, one subtraction and one
// minimum a vector: the loop it replaced spent six compares and five
// other operations a vector on NULs and odd bytes.
template <class V>
bool mark_exactly(const char* p, std::size_t n, ChunkMarks& marks);

// The summaries of marks: which of the n words hold a mark.
template <class V>
void sum_words(ChunkMarks& marks, std::size_t n);

// Puts the kWidth bits of vector k's mask in their place in *word, k < 64 /
// kWidth, with one narrow store: on x86, which stores integers low byte
// first, they are bytes 8 / kWidth * k on.
template <class V>
[[gnu::always_inline]] inline void put_bits(std::uint64_t* word, std::size_t k, std::uint64_t bits) {
  static_assert(std::endian::native == std::endian::little);
  using Piece = std::conditional_t<V::kWidth == 16, std::uint16_t, std::uint32_t>;
  static_assert(sizeof(Piece) * 8 == V::kWidth);
  const auto piece = static_cast<Piece>(bits);
  std::memcpy(reinterpret_cast<char*>(word) + k * sizeof piece, &piece, sizeof piece);
}

template <class V>
bool kernel(const char* p, std::size_t n, ChunkMarks& marks) {
  std::uint64_t* const lf = marks.lf;
  std::uint64_t* const ev = marks.ev;
  const auto line_feed = V::splat('\n');
  auto rare = V::calm();
  const char* s = p;
#pragma GCC unroll 2
  for (std::size_t i = 0; i < n; ++i, s += kWordBytes) {
    std::uint64_t lines = 0, events = 0;
    for (std::size_t k = 0; k < kWordBytes / V::kWidth; ++k) {
      const auto v = V::load(s + k * V::kWidth), before = V::load(s + k * V::kWidth - 1);
      const auto is_lf = V::eq(v, line_feed);
      rare = V::rare(rare, before, is_lf);
      // Narrower vectors' bits go straight into their places, a store each,
      // rather than shifted and or-ed together: SSE2, SSSE3 and AVX2 take
      // 5 to 10 % fewer instructions so (callgrind), and a little less time.
      if constexpr (V::kWidth == 16 || V::kWidth == 32) {
        put_bits<V>(lf + i, k, V::bits(is_lf));
        put_bits<V>(ev + i, k, V::bits(V::pair(v, before)));
      } else {
        lines |= V::bits(is_lf) << (k * V::kWidth);
        events |= V::bits(V::pair(v, before)) << (k * V::kWidth);
      }
    }
    if constexpr (V::kWidth != 16 && V::kWidth != 32) {
      lf[i] = lines;
      ev[i] = events;
    }
  }
  const char last = p[kWordBytes * n - 1];
  if (V::stirred(rare) || last == '\0' || last == kCtrlZ) return mark_exactly<V>(p, n, marks);
  sum_words<V>(marks, n);
  return false;
}

// Marks the words as kernel() does, every kind of byte looked at in every
// vector, and says whether they hold an odd byte.
template <class V>
bool mark_exactly(const char* p, std::size_t n, ChunkMarks& marks) {
  const auto line_feed = V::splat('\n'), cr = V::splat(kCr), nul = V::splat('\0'), ctrl_z = V::splat(kCtrlZ);
  auto odd = V::none();
  for (std::size_t i = 0; i < n; ++i, p += kWordBytes) {
    std::uint64_t lines = 0, events = 0;
    for (std::size_t k = 0; k < kWordBytes / V::kWidth; ++k) {
      const char* s = p + k * V::kWidth;
      const auto v = V::load(s), before = V::load(s - 1);
      const auto is_lf = V::eq(v, line_feed);
      odd = V::either(odd, V::either(V::eq(v, ctrl_z), V::but_not(V::eq(before, cr), is_lf)));
      lines |= V::bits(is_lf) << (k * V::kWidth);
      events |= V::bits(V::either(V::pair(v, before), V::eq(v, nul))) << (k * V::kWidth);
    }
    marks.lf[i] = lines;
    marks.ev[i] = events;
  }
  sum_words<V>(marks, n);
  return V::any(odd);
}

// Which words hold a mark, from the marks just written, while they are in
// the cache: a few words to an operation, over the whole chunk's room (a
// word past the n is whatever an earlier call left, and its bit is
// dropped), so that the loop has a fixed count and unrolls.
template <class V>
void sum_words(ChunkMarks& marks, std::size_t n) {
  for (std::size_t k = 0; k < kSummaryWords; ++k) {
    std::uint64_t no_lf = 0, no_ev = 0;
#pragma GCC unroll 64
    for (std::size_t j = 0; j < 64; j += V::kWordsAtOnce) {
      no_lf |= V::zero_words(marks.lf + 64 * k + j) << j;
      no_ev |= V::zero_words(marks.ev + 64 * k + j) << j;
    }
    const std::uint64_t in_chunk = summary_bits(n, k);
    marks.lf_words[k] = ~no_lf & in_chunk;
    marks.ev_words[k] = ~no_ev & in_chunk;
  }
}

// The title finder (scanner_kernel.h): the first tag end from `after` on,
// then the first link end after it, each found by comparing a vector of
// bytes at a time with its first byte. A load starts before `end`, so it
// reads no more than kWidth - 1 bytes past it.
template <class V>
std::string_view find_title(const char* after, const char* end) {
  static_assert(kTagEnd == '>' && kLinkEnd[0] == '<');
  const char* p = after;
  for (;;) {
    if (p >= end) return {};
    if (const std::uint64_t tags = V::bits(V::eq(V::load(p), V::splat(kTagEnd))); tags != 0) {
      p += std::countr_zero(tags);
      break;
    }
    p += V::kWidth;
  }
  if (p >= end) return {};
  const char* const title = p + 1;
  for (const char* q = title; q + kLinkEnd.size() <= end; q += V::kWidth) {
    for (std::uint64_t opens = V::bits(V::eq(V::load(q), V::splat(kLinkEnd[0]))); opens != 0;
         opens &= opens - 1) {
      const char* c = q + std::countr_zero(opens);
      if (c + kLinkEnd.size() > end) return {};
      if (std::memcmp(c, kLinkEnd.data(), kLinkEnd.size()) == 0)
        return {title, static_cast<std::size_t>(c - title)};
    }
  }
  return {};
}
