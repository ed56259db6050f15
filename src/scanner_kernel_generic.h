// The kernel's loop, written once over a vector interface V and included
// once per instruction set by scanner_kernel.cpp, inside that set's target
// region, so that every operation compiles to that set's instructions. No
// include guard: each inclusion defines kernel<V> in its own namespace.
//
// V gives kWidth (bytes per vector, dividing 64), a byte vector type, a
// mask type M and:
//   load(p)       kWidth bytes from p, any alignment
//   splat(c)      c in every byte
//   or_bytes(a, b) the bytes of a and b or-ed together
//   eq(a, b)      M: the bytes where a and b are equal
//   tee_or_vee(v) M: the bytes of v that are 't' or 'V'
//   both(m, n), either(m, n), but_not(m, n): m & n, m | n, m & ~n
//   bits(m)       the mask as kWidth bits, bit j for byte j
//   any(m)        true when some byte is set
//   none()        an empty mask
//   kWordsAtOnce  64-bit integers that zero_words looks at in one go
//                 (dividing 64)
//   zero_words(w) bit k set where w[k] is 0, for k < kWordsAtOnce
//
// Each vector is loaded twice, as itself and one byte earlier, so that a
// pair's two bytes meet in one byte's place: one load, nine compares or
// fewer, and two gathers of bits per vector.
template <class V>
bool kernel(const char* p, std::size_t n, ChunkMarks& marks) {
  std::uint64_t* const lf = marks.lf;
  std::uint64_t* const ev = marks.ev;
  // '?' and '>' differ in their lowest bit only: a byte or-ed with 1 is
  // '?' exactly when it was one of them.
  static_assert(('?' | 1) == '?' && ('>' | 1) == '?');
  const auto line_feed = V::splat('\n'), cr = V::splat(kCr), nul = V::splat('\0'), ctrl_z = V::splat(kCtrlZ);
  const auto question = V::splat('?'), one = V::splat(1);
  auto odd = V::none();
  for (std::size_t i = 0; i < n; ++i, p += kWordBytes) {
    std::uint64_t lines = 0, events = 0;
    for (std::size_t k = 0; k < kWordBytes / V::kWidth; ++k) {
      const char* s = p + k * V::kWidth;
      const auto v = V::load(s), before = V::load(s - 1);
      const auto is_lf = V::eq(v, line_feed);
      const auto pair = V::both(V::eq(V::or_bytes(before, one), question), V::tee_or_vee(v));
      odd = V::either(odd, V::either(V::eq(v, ctrl_z), V::but_not(V::eq(before, cr), is_lf)));
      lines |= V::bits(is_lf) << (k * V::kWidth);
      events |= V::bits(V::either(pair, V::eq(v, nul))) << (k * V::kWidth);
    }
    lf[i] = lines;
    ev[i] = events;
  }
  // Which words hold a mark, from the marks just written, while they are
  // in the cache: a few words to an operation, over the whole chunk's room
  // (a word past the n is whatever an earlier call left, and its bit is
  // dropped), so that the loop has a fixed count and unrolls.
  for (std::size_t k = 0; k < kSummaryWords; ++k) {
    std::uint64_t no_lf = 0, no_ev = 0;
#pragma GCC unroll 64
    for (std::size_t j = 0; j < 64; j += V::kWordsAtOnce) {
      no_lf |= V::zero_words(lf + 64 * k + j) << j;
      no_ev |= V::zero_words(ev + 64 * k + j) << j;
    }
    const std::uint64_t in_chunk = summary_bits(n, k);
    marks.lf_words[k] = ~no_lf & in_chunk;
    marks.ev_words[k] = ~no_ev & in_chunk;
  }
  return V::any(odd);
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
