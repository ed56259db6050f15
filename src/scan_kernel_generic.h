// The kernel's loop, written once over a vector interface V and included
// once per instruction set by scan_kernel.cpp, inside that set's target
// region, so that every operation compiles to that set's instructions. No
// include guard: each inclusion defines kernel<V> in its own namespace.
//
// V gives kWidth (bytes per vector, dividing 64), a mask type M and:
//   load(p)      kWidth bytes from p, any alignment
//   splat(c)     c in every byte
//   eq(a, b)     M: the bytes where a and b are equal
//   both(m, n), either(m, n), but_not(m, n): m & n, m | n, m & ~n
//   bits(m)      the mask as kWidth bits, bit j for byte j
//   any(m)       true when some byte is set
//   none()       an empty mask

// Far enough ahead that a page being scanned from memory arrives in cache
// before the loop needs it; the hardware prefetcher alone falls behind.
constexpr std::size_t kPrefetchDistance = 1024;

template <class V>
bool kernel(const char* p, std::size_t n, std::uint64_t* lf, std::uint64_t* ev) {
  const auto line_feed = V::splat('\n'), cr = V::splat('\r'), nul = V::splat('\0'), ctrl_z = V::splat('\x1a');
  const auto question = V::splat('?'), tee = V::splat('t'), close = V::splat('>'), vee = V::splat('V');
  auto odd = V::none();
  for (std::size_t i = 0; i < n; ++i, p += 64) {
    __builtin_prefetch(p + kPrefetchDistance);
    std::uint64_t lines = 0, events = 0;
    for (int k = 0; k < 64 / V::kWidth; ++k) {
      const char* s = p + k * V::kWidth;
      const auto v = V::load(s), next = V::load(s + 1);
      const auto link = V::both(V::eq(V::load(s + kThreadLinkPairAt), question),
                                V::eq(V::load(s + kThreadLinkPairAt + 1), tee));
      const auto view = V::both(V::eq(v, close), V::eq(next, vee));
      const auto stray = V::either(V::eq(v, ctrl_z), V::but_not(V::eq(v, cr), V::eq(next, line_feed)));
      odd = V::either(odd, stray);
      lines |= V::bits(V::eq(v, line_feed)) << (k * V::kWidth);
      events |= V::bits(V::either(V::either(link, view), V::either(stray, V::eq(v, nul)))) << (k * V::kWidth);
    }
    lf[i] = lines;
    ev[i] = events;
  }
  return V::any(odd);
}
