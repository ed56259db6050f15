// The kernels: one loop (scanner_kernel_generic.h) bound to each instruction
// set's vectors (AVX-512BW, AVX2, SSSE3 and SSE2 on x86-64 and i386, NEON on
// arm64, and a portable one everywhere), and the choice among them at run
// time.
#include "scanner_kernel.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

// On i386 as on x86-64: an i386 build runs on processors back to the
// Pentium Pro, so even SSE2 is asked for, not assumed.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define THREADLIST_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif
// Advanced SIMD is part of every arm64 processor, and the ABI lets code use
// it without asking. The masks below are read as little-endian integers.
#if defined(__GNUC__) && defined(__aarch64__) && defined(__ARM_NEON) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define THREADLIST_NEON 1
#include <arm_neon.h>
#endif

// Everything between a region's begin and end compiles for that
// instruction set; only code that runs after the processor was asked may
// live there.
#if defined(__clang__)
#define THREADLIST_TARGET_BEGIN(set) _Pragma(THREADLIST_CLANG_TARGET(set))
#define THREADLIST_CLANG_TARGET(set) \
  THREADLIST_STRINGIFY(clang attribute push(__attribute__((target(set))), apply_to = function))
#define THREADLIST_TARGET_END _Pragma("clang attribute pop")
#else
#define THREADLIST_TARGET_BEGIN(set) \
  _Pragma("GCC push_options") _Pragma(THREADLIST_STRINGIFY(GCC target(set)))
#define THREADLIST_TARGET_END _Pragma("GCC pop_options")
#endif
#define THREADLIST_STRINGIFY(x) #x

namespace {

// The bits of summary integer k that stand for words of a chunk of n.
std::uint64_t summary_bits(std::size_t n, std::size_t k) {
  if (n >= 64 * k + 64) return ~std::uint64_t{0};
  return n <= 64 * k ? 0 : (std::uint64_t{1} << (n - 64 * k)) - 1;
}

// The quick pass's look for rare bytes (scanner_kernel_generic.h): a byte
// b may be rare where b ^ kRareKey, plus 1 when a line feed follows b, is
// at most kRareMost.
constexpr char kRareKey = 0x15;
constexpr char kRareMost = 0x18;
constexpr bool stirs(unsigned b, bool before_lf) {
  return static_cast<std::uint8_t>((b ^ kRareKey) + (before_lf ? 1 : 0)) <= kRareMost;
}
// It finds every NUL and Ctrl-Z, and a CR exactly where no line feed
// follows it, and takes no TAB, line feed or byte from 0x20 on for one, but
// 0xea before a line feed (never so in UTF-8). Setting the lowest bit
// before a line feed sorts the bytes as adding 1 does, but for 0xea: the
// portable kernel sets it, as it cannot add without a carry into the next
// byte.
constexpr bool rare_key_sorts_the_bytes() {
  for (unsigned b = 0; b < 256; ++b) {
    const bool or_one = static_cast<std::uint8_t>((b ^ kRareKey) | 1) <= kRareMost;
    if (b != 0xea && or_one != stirs(b, true)) return false;
    const bool rare = b == 0 || b == kCtrlZ;
    if (rare && !(stirs(b, false) && stirs(b, true))) return false;
    if (b == kCr && (!stirs(b, false) || stirs(b, true))) return false;
    const bool common = b == '\t' || b == '\n' || b >= 0x20;
    if (common && (stirs(b, false) || (stirs(b, true) && b != 0xea))) return false;
  }
  return true;
}
static_assert(rare_key_sorts_the_bytes());

// Eight bytes at a time in a 64-bit integer, for any processor: its own
// loop rather than the vector one, since an integer has no cheap compare
// of bytes. A lane of eight bytes is loaded twice, as itself (v) and one
// byte earlier (b), so that a byte and the byte before it meet in one
// byte's place and no marks are carried from lane to lane.
//
// Each byte's marks are found in its high bit. With
//   low  = v & 0x7f7f...  each byte's low seven bits;
//   high = v | 0x7f7f...  each byte's high bit, and every low bit set,
// (low ^ c) + 0x7f in each byte, for a c below 0x80, sets the high bit
// exactly where the low seven bits differ from c's, without a carry into
// the next byte; or-ed with high it sets the high bit wherever the byte
// differs from c, and every low bit. Its complement is the exact mask of
// the bytes equal to c, in their high bits only.
//
// Line feeds are in every lane and are found exactly. Everything else is
// rare: a lane is first asked, with a few operations, whether it may hold
// a pair, and only a lane that may is looked at exactly; a NUL, a Ctrl-Z
// or a stray CR is only noted, as in the vector loop, and a chunk that may
// hold one is marked again exactly (mark_exactly).
namespace portable {
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kLow7 = kOnes * 0x7f;
constexpr std::uint64_t kHigh = kOnes * 0x80;
constexpr std::uint64_t splat(char c) { return kOnes * static_cast<unsigned char>(c); }

std::uint64_t load(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// The high bits of a mask (and nothing else set), bit j for byte j: one
// multiply moves each into the top byte.
std::uint64_t bits(std::uint64_t m) { return (m * 0x0002040810204081u) >> 56; }

// 't' and 'V' differ from each other, and from 'T' and 'v', only in the
// bits 0x22: with those cleared, all four are 'T'.
constexpr std::uint64_t kNot22 = splat(static_cast<char>(~0x22));
static_assert(('t' & ~0x22) == 'T' && ('V' & ~0x22) == 'T' && ('v' & ~0x22) == 'T');

// Marks the words with every lane looked at exactly for every kind of
// byte: the way for a chunk that may hold a rare byte.
bool mark_exactly(const char* p, std::size_t n, ChunkMarks& marks) {
  std::uint64_t* const lf = marks.lf;
  std::uint64_t* const ev = marks.ev;
  // '?' and '>' differ in their lowest bit only (as in the vector loop).
  static_assert(('?' | 1) == '?' && ('>' | 1) == '?');
  std::uint64_t odd = 0;
  for (std::size_t i = 0; i < n; ++i, p += kWordBytes) {
    std::uint64_t lines = 0, events = 0;
    for (std::size_t k = 0; k < kWordBytes / 8; ++k) {
      const std::uint64_t v = load(p + 8 * k), b = load(p + 8 * k - 1);
      const std::uint64_t low = v & kLow7, high = v | kLow7;
      const std::uint64_t is_lf = ~(((low ^ splat('\n')) + kLow7) | high);
      lines |= bits(is_lf) << (8 * k);
      const std::uint64_t b_low = b & kLow7, b_high = b | kLow7;
      const std::uint64_t stray_cr = ~(((b_low ^ splat(kCr)) + kLow7) | b_high | is_lf);
      const std::uint64_t ctrl_z = ~(((low ^ splat(kCtrlZ)) + kLow7) | high);
      const std::uint64_t nul = ~((low + kLow7) | high);
      const std::uint64_t pair_start = ~((((b_low | kOnes) ^ splat('?')) + kLow7) | b_high);
      const std::uint64_t tee_or_vee = ~((((low ^ splat('t')) + kLow7) & ((low ^ splat('V')) + kLow7)) | high);
      odd |= ctrl_z | stray_cr;
      events |= bits((pair_start & tee_or_vee) | nul) << (8 * k);
    }
    lf[i] = lines;
    ev[i] = events;
  }
  sum_up(marks, n);
  return odd != 0;
}

// True where the lane may hold a pair: a byte before that is '?' or '>'
// and this byte 't', 'V', 'T' or 'v' (a pair, or one of two near misses)
// make a zero byte of z, and (z - 1) & ~z in each byte sets a high bit
// exactly where some byte of the lane is zero (a borrow runs only from
// one).
bool may_pair(std::uint64_t v, std::uint64_t b) {
  const std::uint64_t z = ((b | kOnes) ^ splat('?')) | ((v & kNot22) ^ splat('T'));
  return ((z - kOnes) & ~z & kHigh) != 0;
}

// The quick pass (scanner_kernel_generic.h tells the way): line feeds
// exactly in every lane, pairs only in a lane that may_pair lets through,
// and the rare bytes noted over the chunk by the bytes before: where a key
// byte is below kRareMost + 1, (key - that) & ~key sets its high bit, and
// no high bit is set where none is (the borrows run only from such a byte).
bool kernel(const char* p, std::size_t n, ChunkMarks& marks) {
  const char* const start = p;
  std::uint64_t* const lf = marks.lf;
  std::uint64_t* const ev = marks.ev;
  std::uint64_t rare = 0;
  for (std::size_t i = 0; i < n; ++i, p += kWordBytes) {
    std::uint64_t lines = 0, events = 0;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kWordBytes / 8; ++k) {
      const std::uint64_t v = load(p + 8 * k), b = load(p + 8 * k - 1);
      const std::uint64_t low = v & kLow7, high = v | kLow7;
      const std::uint64_t is_lf = ~(((low ^ splat('\n')) + kLow7) | high);
      lines |= bits(is_lf) << (8 * k);
      const std::uint64_t key = (b ^ splat(kRareKey)) | (is_lf >> 7);
      rare |= (key - splat(static_cast<char>(kRareMost + 1))) & ~key;
      if (!may_pair(v, b)) continue;
      const std::uint64_t pair_start = ~(((((b & kLow7) | kOnes) ^ splat('?')) + kLow7) | b | kLow7);
      const std::uint64_t tee_or_vee = ~((((low ^ splat('t')) + kLow7) & ((low ^ splat('V')) + kLow7)) | high);
      events |= bits(pair_start & tee_or_vee) << (8 * k);
    }
    lf[i] = lines;
    ev[i] = events;
  }
  const char last = start[kWordBytes * n - 1];
  if ((rare & kHigh) != 0 || last == '\0' || last == kCtrlZ) return mark_exactly(start, n, marks);
  sum_up(marks, n);
  return false;
}

// Titles are judged as the plain reader judges them, with memchr.
std::string_view find_title(const char* after, const char* end) {
  const std::optional<std::string_view> title = title_after(after, end);
  return title ? *title : std::string_view{};
}
}  // namespace portable


#ifdef THREADLIST_X86
// For a shuffle that looks each byte up by its low four bits, in each
// 16-byte lane: 't' (0x74) at 4, 'V' (0x56) at 6, and elsewhere 0xff,
// whose low bits match no index but 15, where only bytes with the high bit
// set look, and they find 0.
#define THREADLIST_TEE_OR_VEE -1, -1, -1, -1, 't', -1, 'V', -1, -1, -1, -1, -1, -1, -1, -1, -1
alignas(64) constexpr char kTeeOrVee[64] = {THREADLIST_TEE_OR_VEE, THREADLIST_TEE_OR_VEE,
                                            THREADLIST_TEE_OR_VEE, THREADLIST_TEE_OR_VEE};
#undef THREADLIST_TEE_OR_VEE
static_assert(('t' & 15) == 4 && ('V' & 15) == 6);

// Every x86-64 processor has SSE2, and the compiler builds for it anyway;
// an i386 build may run on a processor without it.
THREADLIST_TARGET_BEGIN("sse2")
namespace sse2 {
struct V {
  static constexpr int kWidth = 16;
  using B = __m128i;
  using M = __m128i;
  static B load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static B splat(char c) { return _mm_set1_epi8(c); }
  static M eq(B a, B b) { return _mm_cmpeq_epi8(a, b); }
  // '?' and '>' differ in their lowest bit only: a byte or-ed with 1 is
  // '?' exactly when it was one of them.
  static M question_or_tag(B b) { return eq(_mm_or_si128(b, splat(1)), splat('?')); }
  static M pair(B v, B before) {
    return _mm_and_si128(question_or_tag(before), _mm_or_si128(eq(v, splat('t')), eq(v, splat('V'))));
  }
  static M either(M m, M n) { return _mm_or_si128(m, n); }
  static M but_not(M m, M n) { return _mm_andnot_si128(n, m); }
  static std::uint64_t bits(M m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); }
  // SSE2 has no test instruction (PTEST came with SSE4.1).
  static bool any(M m) { return _mm_movemask_epi8(m) != 0; }
  static M none() { return _mm_setzero_si128(); }
  static B calm() { return splat(-1); }
  // A line feed's mask is -1 in each of its bytes: subtracting it adds 1.
  static B rare(B r, B before, M is_lf) {
    return _mm_min_epu8(r, _mm_sub_epi8(_mm_xor_si128(before, splat(kRareKey)), is_lf));
  }
  static bool stirred(B r) { return any(eq(_mm_min_epu8(r, splat(kRareMost)), r)); }
  // Nor a 64-bit compare (SSE4.1 again): an integer is 0 where both its
  // halves are.
  static constexpr std::size_t kWordsAtOnce = 2;
  static std::uint64_t zero_words(const std::uint64_t* w) {
    const __m128i halves = _mm_cmpeq_epi32(load(reinterpret_cast<const char*>(w)), none());
    const __m128i zero = _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_movemask_pd(_mm_castsi128_pd(zero)));
  }
};
#include "scanner_kernel_generic.h"
}  // namespace sse2
THREADLIST_TARGET_END

// SSSE3 (Core 2 on, and the Atom, Celeron and Pentium cores without AVX2)
// adds the byte shuffle: 't' and 'V' are found with one shuffle, as with
// AVX2, where SSE2 needs two compares.
THREADLIST_TARGET_BEGIN("ssse3")
namespace ssse3 {
struct V : sse2::V {
  static M pair(B v, B before) {
    return _mm_and_si128(question_or_tag(before), eq(_mm_shuffle_epi8(load(kTeeOrVee), v), v));
  }
};
#include "scanner_kernel_generic.h"
}  // namespace ssse3
THREADLIST_TARGET_END

THREADLIST_TARGET_BEGIN("avx2")
namespace avx2 {
struct V {
  static constexpr int kWidth = 32;
  using B = __m256i;
  using M = __m256i;
  static B load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static B splat(char c) { return _mm256_set1_epi8(c); }
  static M eq(B a, B b) { return _mm256_cmpeq_epi8(a, b); }
  // One shuffle looks up each byte's low four bits in kTeeOrVee; only 't'
  // and 'V' find themselves there (a byte with its high bit set finds 0).
  static M pair(B v, B before) {
    return _mm256_and_si256(eq(_mm256_or_si256(before, splat(1)), splat('?')),
                            eq(_mm256_shuffle_epi8(load(kTeeOrVee), v), v));
  }
  static M either(M m, M n) { return _mm256_or_si256(m, n); }
  static M but_not(M m, M n) { return _mm256_andnot_si256(n, m); }
  static std::uint64_t bits(M m) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(m)); }
  static bool any(M m) { return !_mm256_testz_si256(m, m); }
  static M none() { return _mm256_setzero_si256(); }
  static B calm() { return splat(-1); }
  static B rare(B r, B before, M is_lf) {
    return _mm256_min_epu8(r, _mm256_sub_epi8(_mm256_xor_si256(before, splat(kRareKey)), is_lf));
  }
  static bool stirred(B r) { return any(eq(_mm256_min_epu8(r, splat(kRareMost)), r)); }
  static constexpr std::size_t kWordsAtOnce = 4;
  static std::uint64_t zero_words(const std::uint64_t* w) {
    const __m256i zero = _mm256_cmpeq_epi64(load(reinterpret_cast<const char*>(w)), none());
    return static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(zero)));
  }
};
#include "scanner_kernel_generic.h"
}  // namespace avx2
THREADLIST_TARGET_END

THREADLIST_TARGET_BEGIN("avx512f,avx512bw")
namespace avx512 {
// The operands of a ternary logic operation, as its table of truth names
// them: the operation's table is the same expression of these.
constexpr int kA = 0xf0, kB = 0xcc, kC = 0xaa;
struct V {
  static constexpr int kWidth = 64;
  using B = __m512i;
  using M = __mmask64;
  static B load(const char* p) { return _mm512_loadu_si512(p); }
  static B splat(char c) { return _mm512_set1_epi8(c); }
  static M eq(B a, B b) { return _mm512_cmpeq_epi8_mask(a, b); }
  // A compare that sets a mask costs as much as two operations on vectors
  // here, so a pair takes one: (before | 1) ^ '?' is 0 exactly where the
  // byte before is '?' or '>', the shuffle's byte ^ v where v is 't' or
  // 'V' (as for AVX2), and a byte is a pair where their or is 0.
  static M pair(B v, B before) {
    const B apart = _mm512_ternarylogic_epi32(before, splat(1), splat('?'), (kA | kB) ^ kC);
    const B off = _mm512_ternarylogic_epi32(apart, _mm512_shuffle_epi8(load(kTeeOrVee), v), v, kA | (kB ^ kC));
    return _mm512_testn_epi8_mask(off, off);
  }
  static M either(M m, M n) { return m | n; }
  static M but_not(M m, M n) { return m & ~n; }
  static std::uint64_t bits(M m) { return m; }
  static bool any(M m) { return m != 0; }
  static M none() { return 0; }
  static B calm() { return splat(-1); }
  static B rare(B r, B before, M is_lf) {
    const B key = _mm512_xor_si512(before, splat(kRareKey));
    return _mm512_min_epu8(r, _mm512_mask_add_epi8(key, is_lf, key, splat(1)));
  }
  static bool stirred(B r) { return _mm512_cmple_epu8_mask(r, splat(kRareMost)) != 0; }
  static constexpr std::size_t kWordsAtOnce = 8;
  static std::uint64_t zero_words(const std::uint64_t* w) {
    const __m512i v = _mm512_loadu_si512(w);
    return _mm512_testn_epi64_mask(v, v);
  }
};
#include "scanner_kernel_generic.h"
}  // namespace avx512
THREADLIST_TARGET_END

// What the processor has, and what the system saves of its registers.
struct Features {
  bool sse2 = false;
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512bw = false;
};

Features ask_processor() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Every system that runs this saves the XMM registers.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.sse2 = (d & bit_SSE2) != 0;
  f.ssse3 = f.sse2 && (c & bit_SSSE3) != 0;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return f;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0x6) != 0x6) return f;  // the system saves the YMM registers
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  f.avx2 = (b & bit_AVX2) != 0;
  // ... and the ZMM registers and the mask registers.
  f.avx512bw = f.avx2 && (lo & 0xe0) == 0xe0 && (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0;
  return f;
}
#endif

#ifdef THREADLIST_NEON
// A vector here is a whole 64-byte word in four 16-byte registers, so that
// the mask of the word is gathered into 64 bits in one go: NEON has no
// instruction that moves each byte's top bit into an integer, as x86's
// movemask does. A mask has every bit of each matching byte set.
namespace neon {
struct V {
  static constexpr int kWidth = 64;
  using B = uint8x16x4_t;
  using M = uint8x16x4_t;
  // Applies a 16-byte operation to each register of two words.
  template <class F>
  static B each(B a, B b, F f) {
    return {{f(a.val[0], b.val[0]), f(a.val[1], b.val[1]), f(a.val[2], b.val[2]), f(a.val[3], b.val[3])}};
  }
  static B load(const char* p) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    return {{vld1q_u8(b), vld1q_u8(b + 16), vld1q_u8(b + 32), vld1q_u8(b + 48)}};
  }
  static B splat(char c) {
    const uint8x16_t x = vdupq_n_u8(static_cast<std::uint8_t>(c));
    return {{x, x, x, x}};
  }
  static M eq(B a, B b) { return each(a, b, [](uint8x16_t x, uint8x16_t y) { return vceqq_u8(x, y); }); }
  static M either(M m, M n) { return each(m, n, [](uint8x16_t x, uint8x16_t y) { return vorrq_u8(x, y); }); }
  static M but_not(M m, M n) { return each(m, n, [](uint8x16_t x, uint8x16_t y) { return vbicq_u8(x, y); }); }
  // '?' and '>' differ in their lowest bit only (as on x86).
  static M pair(B v, B before) {
    const M question_or_tag = eq(either(before, splat(1)), splat('?'));
    return each(question_or_tag, either(eq(v, splat('t')), eq(v, splat('V'))),
                [](uint8x16_t x, uint8x16_t y) { return vandq_u8(x, y); });
  }
  // Byte j of each group of eight keeps only bit j (a matching byte is all
  // ones); three rounds of pairwise adds then sum each group of eight into
  // one byte, which holds that group's eight bits, as no two of them
  // overlap. After the rounds byte k of the low half is group k, that is
  // bytes 8k to 8k + 7 of the word, so bit j of the integer is byte j.
  static std::uint64_t bits(M m) {
    static constexpr std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t w = vld1q_u8(kWeights);
    const uint8x16_t low = vpaddq_u8(vandq_u8(m.val[0], w), vandq_u8(m.val[1], w));
    const uint8x16_t high = vpaddq_u8(vandq_u8(m.val[2], w), vandq_u8(m.val[3], w));
    const uint8x16_t all = vpaddq_u8(low, high);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(all, all)), 0);
  }
  static bool any(M m) {
    return vmaxvq_u8(vorrq_u8(vorrq_u8(m.val[0], m.val[1]), vorrq_u8(m.val[2], m.val[3]))) != 0;
  }
  static M none() { return splat('\0'); }
  static B calm() { return splat(-1); }
  // A line feed's mask is all ones in each of its bytes: subtracting it
  // adds 1.
  static B rare(B r, B before, M is_lf) {
    const B key = each(before, splat(kRareKey), [](uint8x16_t x, uint8x16_t y) { return veorq_u8(x, y); });
    const B lifted = each(key, is_lf, [](uint8x16_t x, uint8x16_t y) { return vsubq_u8(x, y); });
    return each(r, lifted, [](uint8x16_t x, uint8x16_t y) { return vminq_u8(x, y); });
  }
  static bool stirred(B r) {
    return vminvq_u8(vminq_u8(vminq_u8(r.val[0], r.val[1]), vminq_u8(r.val[2], r.val[3]))) <= kRareMost;
  }
  // The marks are in integer registers already.
  static constexpr std::size_t kWordsAtOnce = 1;
  static std::uint64_t zero_words(const std::uint64_t* w) { return w[0] == 0; }
};
#include "scanner_kernel_generic.h"
}  // namespace neon
#endif

}  // namespace

void sum_up(ChunkMarks& marks, std::size_t n) {
  for (std::size_t k = 0; k < kSummaryWords; ++k) {
    std::uint64_t lines = 0, events = 0;
    for (std::size_t j = 0; j < 64; ++j) {
      lines |= std::uint64_t{marks.lf[64 * k + j] != 0} << j;
      events |= std::uint64_t{marks.ev[64 * k + j] != 0} << j;
    }
    marks.lf_words[k] = lines & summary_bits(n, k);
    marks.ev_words[k] = events & summary_bits(n, k);
  }
}

const KernelInfo* available_kernels(std::size_t* count) {
  // Filled at the first call, not by a start-up constructor: a run on a
  // short page should not pay for asking the processor.
  static KernelInfo list[5];
  static std::size_t size = 0;
  if (size == 0) {
#ifdef THREADLIST_X86
    Features f = ask_processor();
    if (f.avx512bw) list[size++] = {"avx512", avx512::kernel<avx512::V>, avx512::find_title<avx512::V>};
    if (f.avx2) list[size++] = {"avx2", avx2::kernel<avx2::V>, avx2::find_title<avx2::V>};
    if (f.ssse3) list[size++] = {"ssse3", ssse3::kernel<ssse3::V>, ssse3::find_title<ssse3::V>};
    if (f.sse2) list[size++] = {"sse2", sse2::kernel<sse2::V>, sse2::find_title<sse2::V>};
#endif
#ifdef THREADLIST_NEON
    list[size++] = {"neon", neon::kernel<neon::V>, neon::find_title<neon::V>};
#endif
    list[size++] = {"portable", portable::kernel, portable::find_title};
  }
  *count = size;
  return list;
}

const KernelInfo* best_kernel() {
  static const KernelInfo* chosen = nullptr;
  if (chosen == nullptr) {
    std::size_t count = 0;
    const KernelInfo* list = available_kernels(&count);
    chosen = &list[0];
#ifdef THREADLIST_KERNEL
    chosen = &list[count - 1];
    for (std::size_t i = 0; i < count; ++i)
      if (std::strcmp(list[i].name, THREADLIST_KERNEL) == 0) chosen = &list[i];
#endif
  }
  return chosen;
}
