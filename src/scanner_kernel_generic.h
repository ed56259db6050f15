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
//
// Each vector is loaded twice, as itself and one byte earlier, so that a
// pair's two bytes meet in one byte's place: one load, nine compares or
// fewer, and two gathers of bits per vector.
template <class V>
bool kernel(const char* p, std::size_t n, std::uint64_t* lf, std::uint64_t* ev) {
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
  return V::any(odd);
}
