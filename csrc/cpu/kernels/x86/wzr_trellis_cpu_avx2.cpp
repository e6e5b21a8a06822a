// AVX2 tier: decompress, matvec and matmul with eight float lanes, AVX2
// integer code, FMA and F16C conversions.
//
// This file is compiled with -mavx2 -mfma -mf16c (and its own
// WZR_CPU_CAPABILITY, see Note [Instruction-set isolation]); everything but
// the two accessors sits in an unnamed namespace, and the accessors only
// return addresses of constant records, so nothing here executes before the
// dispatcher has checked the processor for AVX2, FMA and F16C.
//
// Note [AVX2 summation order]
// Each of a tile's 32 lanes keeps its own accumulator chain per output row
// (anchor row r0 and r0 + 8).  Per k-tile, in walk order (warp w, step ki,
// subki), the chain of row r0 takes fma(w0, x[c]), fma(w1, x[c+1]),
// fma(w4, x[c+8]), fma(w5, x[c+9]) and the chain of row r0 + 8 takes w2, w3,
// w6, w7 against the same inputs, one rounding per fused multiply-add.  After
// the row block, the four lanes of a row are reduced as (a0 + a1) + (a2 + a3),
// multiplied by wscale (rounded) and then stored or added (rounded).  The
// 512-bit tiers run the same chains, so all vector tiers agree bit for bit;
// any rescheduling here must keep each chain's order.
//
// Note [Arithmetic decode]
// The code word r = ((s * kCodeMul + kCodeAdd) & kCodeMask) ^ kCodeXor holds
// two binary16 numbers whose exponent fields are 12 to 15 (bit 14 is masked
// off, bits 13 and 12 are set by the XOR).  A binary16 h with such an
// exponent widens to the float with bits  sign(h) << 31 | (h & 0x7FFF) << 13
// plus 112 << 23 (the exponent rebias), and because bits 14..12 of h are
// known, the mask and XOR can be applied after moving the half into place:
// srai by 3 puts the half's sign at bit 31 (and copies of it at bits 30..28),
// the AND with 0x81FFE000 keeps the sign and the low twelve bits of the half,
// and the XOR with 0x3F6C0000 = (0x3B60 << 13) ^ (112 << 23) sets the known
// exponent bits, flips the XOR bits and adds the rebias (no carries: bits
// 29..27 are zero before it).  The upper half needs no move; the lower half
// is first moved to the upper 16 bits (a byte shuffle, zeros below).  Both
// widened halves have exponents 2^-3 to 2^0, so their float sum is exact,
// zero or at least 2^-13, and below 4, in any MXCSR rounding mode (only the
// sign of an exact zero depends on the mode, and a zero sum is forced to +0).
// The sum is rounded to half precision by the F16C conversion with its own
// round-to-nearest-even immediate, as the table fill rounds, and widened
// back exactly; the result never depends on MXCSR.
//
// Note [AVX2 decode bound]
// On the cores this was tuned on, 256-bit integer and logic operations run
// on three ports (p0, p1, p5), shifts, the 32-bit multiply (2 uops) and FMAs
// on p0 and p1, byte shuffles and float adds on p1 and p5.  A conversion
// between float and half takes two uops with a register operand and one
// with a memory operand (measured by throughput loops), so the decode
// rounds its exact sum by converting to memory and widens by converting from
// there.  The zero fix (compare and and) is needed only when MXCSR rounds
// down (with_zero_fix), so the default mode leaves it out.  matvec at R = 2
// then issues per 8 weights, counted from the compiler's code:
//   value code   vpmulld (2), add, 2 x (srai, and, xor), byte shuffle  10
//   sum, round   float add, 2 conversions through memory                3
//   state        shift and mask (one of eight states needs no mask)   ~1.9
//   multiply     FMA                                                    1
//   per group    chunk transposes, input permutes, accumulator moves  ~1.3
// = ~17.2 uops, ~11.5 cycles per 16 weights on three ports (p0/p1 carry
// ~8 of them per 8 weights: shifts, multiply, conversions, FMA), ~4.2 to
// 4.6 G weights/s at 3.0 to 3.3 GHz.  Before: ~20 uops per 8 weights
// (register conversions, zero fix always).  What remains is the value code.
//
// On AMD Zen 3 (measured here by throughput loops of single instructions and
// pairs, at about 3.1 GHz): four vector pipes; integer adds and logic on all
// four, shifts and byte shuffles on two (P1, P2), float adds on P2 and P3,
// float multiplies and FMAs on P0 and P1, the 32-bit multiply on P0 and P3
// (one uop, two a cycle), and a conversion between float and half at most
// one a cycle with a register operand, about one per two cycles to memory.
// There the rounding to half costs less as Veltkamp's split in three float
// operations (kRoundFloat, chosen by cpu_float_half_rounding), and matvec at
// R = 2 issues per 8 weights:
//   value code   vpmulld, add, 2 x (srai, and, xor), byte shuffle       9
//   sum, round   float add, multiply, subtract, add                     4
//   state        shift and mask                                       ~1.9
//   multiply     FMA                                                    1
//   per group    chunk transposes, input permutes, state windows      ~1
// = ~16.9 uops, ~4.2 cycles per 8 weights with all four pipes full (the
// shift/shuffle pair carries ~3.9, the add pair 4), ~5.8 G weights/s at
// 3.1 GHz.  Measured: 3.8-3.9 G weights/s for matvec (6.3 cycles per 8
// weights), of which the decode alone is ~4.8 cycles (with the decode
// replaced by a bit cast the loop runs at 15 G weights/s); matmul at B = 8
// went from 1.93 to 2.17 G weights/s with the float rounding.  The gap to
// the port bound is in the decode's long dependency chain (about 24 cycles
// from chunk to accumulator), which keeps the scheduler full before the
// pipes are: with ~17 instructions per weight vector waiting up to ~24
// cycles each, the core's 64-entry vector scheduler holds only about two
// and a half vectors' worth of waiting work.  matvec therefore forms the
// exact sum of the next weight vector before it rounds and multiplies the
// current one (quarter_chains), so that instructions arrive closer to the
// order in which their inputs are ready: 3.7-3.85 -> 4.15-4.17 G weights/s
// in one run (llvm-mca -mcpu=znver3 of the loop: 5.1 cycles per 8 weights
// before, against the 3.9 of the pipes alone).  Deeper pipelining (two
// vectors ahead, or the integer and float halves of the decode as separate
// stages) measured no better.

// Note [Group expansion]
// Instead of expanding a group into a states array and reading it back, the
// kernels keep each tile's 32 chunks as four vectors of eight lanes
// (chunks[slot][8q .. 8q + 7], zero-extended to 32 bits) and derive the
// eight state vectors of a lane quarter in registers: the chunks of the
// next one or two lanes come from the quarter and the following one (lane
// 31 wraps to lanes 0 and 1), and state j is a window of
// ext = chunk << 16 | cont cut with one shift and one mask.  The states are
// those of unpack_group_states bit for bit; the expansion probe runs this
// same code.
#include <immintrin.h>

#include <type_traits>

#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

// Eight states (low 16 bits of each 32-bit lane) -> their weights, by one
// gather from g_lut32.
inline __m256 decode8_lut(__m256i idx) { return _mm256_i32gather_ps(g_lut32, idx, 4); }

// The value code of eight states as two widened halves, summed exactly
// (Note [Arithmetic decode]); the sum is zero or at least 2^-13.  With
// FixZero an exactly cancelling sum is forced to +0: x + -x is -0 when MXCSR
// rounds down (and +0 in every other mode, where the fix is left out, Note
// [AVX2 decode bound]).
template <bool FixZero>
inline __m256 code_sum8(__m256i s) {
  const __m256i h = _mm256_add_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(int(kCodeMul))),
                                     _mm256_set1_epi32(int(kCodeAdd)));
  const __m256i keep = _mm256_set1_epi32(int(kWidenKeep));
  const __m256i flip = _mm256_set1_epi32(int(kWidenFlip));
  const __m256 hi =
      _mm256_castsi256_ps(_mm256_xor_si256(_mm256_and_si256(_mm256_srai_epi32(h, 3), keep), flip));
  // Lower half moved to the top by a byte shuffle (bytes 0, 1 -> 2, 3, zeros
  // below): the same bits as a left shift by 16, off the shift ports.
  const __m256i to_top =
      _mm256_setr_epi8(-128, -128, 0, 1, -128, -128, 4, 5, -128, -128, 8, 9, -128, -128, 12, 13,
                       -128, -128, 0, 1, -128, -128, 4, 5, -128, -128, 8, 9, -128, -128, 12, 13);
  const __m256 lo = _mm256_castsi256_ps(_mm256_xor_si256(
      _mm256_and_si256(_mm256_srai_epi32(_mm256_shuffle_epi8(h, to_top), 3), keep), flip));
  const __m256 sum = _mm256_add_ps(lo, hi);  // exact, up to the sign of a zero
  if constexpr (!FixZero) return sum;
  const __m256 nonzero = _mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_NEQ_OQ);
  return _mm256_and_ps(sum, nonzero);
}

// Eight states -> their weights as binary16 patterns: the exact sum rounded
// by the conversion's own round-to-nearest-even, as the table fill rounds.
template <bool FixZero>
inline __m128i decode8_arith_half(__m256i s) {
  return _mm256_cvtps_ph(code_sum8<FixZero>(s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// How the arithmetic decode rounds its exact sum to half precision, chosen
// once per kernel call from the MXCSR rounding mode and the processor
// (with_round_path):
//   kRoundFloat      MXCSR rounds to nearest on a processor where float
//                    operations are cheaper than conversions through memory
//                    (cpu_float_half_rounding): Veltkamp's split in three
//                    float operations (round_to_half_rne);
//   kRoundConvert    otherwise, except when MXCSR rounds down: the F16C
//                    conversion with its own round-to-nearest-even immediate,
//                    there and back;
//   kRoundConvertFix MXCSR rounds down: the same, a cancelling sum forced
//                    to +0 first (x + -x is -0 only in that mode).
// All three give the table's bits for every state.
enum RoundPath : int { kRoundFloat = 0, kRoundConvert = 1, kRoundConvertFix = 2 };

// x rounded to the nearest binary16 value (ties to even), as a float, for x
// a multiple of 2^-13 below 4 in magnitude (the exact sums of the value
// code): the result is normal or zero, and rounding it is rounding the
// significand to 11 bits.  With g = x (2^13 + 1), (x - g) + g is x rounded
// to 24 - 13 = 11 bits (Veltkamp's split), each step rounding to nearest-even
// as MXCSR does in that mode only; the tier tests decode all 65536 states.
inline __m256 round_to_half_rne(__m256 x) {
  const __m256 g = _mm256_mul_ps(x, _mm256_set1_ps(8193.0f));
  return _mm256_add_ps(_mm256_sub_ps(x, g), g);
}

// Eight states -> their weights by the value code, without table (Note
// [Arithmetic decode]).  On the conversion paths the rounded halves go
// through memory: the conversions with a memory operand are one arithmetic
// instruction each, with a register operand two (Note [AVX2 decode bound]).
// The widening is written as an asm statement so that the compiler keeps its
// memory operand instead of forwarding the stored register.
template <int Round>
inline __m256 decode8_arith(__m256i s) {
  if constexpr (Round == kRoundFloat) {
    return round_to_half_rne(code_sum8<false>(s));
  } else {
    alignas(16) uint16_t h[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(h),
                    decode8_arith_half<Round == kRoundConvertFix>(s));
    __m256 f;
    asm("vcvtph2ps %1, %0" : "=x"(f) : "m"(*reinterpret_cast<const __m128i*>(h)));
    return f;
  }
}

template <bool Arith, int Round>
inline __m256 decode8_t(__m256i s) {
  if constexpr (Arith) return decode8_arith<Round>(s);
  else return decode8_lut(s);
}

// Weights as binary16 patterns; every decoded value is a binary16 number, so
// for the table the conversion is exact.
template <bool Arith, int Round>
inline __m128i decode8_half_t(__m256i s) {
  if constexpr (Arith) return decode8_arith_half<Round == kRoundConvertFix>(s);
  else return _mm256_cvtps_ph(decode8_lut(s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Calls f(std::integral_constant<int, Round>) with the RoundPath of the
// arithmetic decode under the thread's MXCSR (the table decode takes
// kRoundConvert, which it never reads).  Read once per kernel call.
template <bool Arith, class F>
inline void with_round_path(F&& f) {
  if constexpr (Arith) {
    const unsigned mode = _mm_getcsr() & _MM_ROUND_MASK;
    if (mode == _MM_ROUND_NEAREST && cpu_float_half_rounding())
      return f(std::integral_constant<int, kRoundFloat>{});
    if (mode == _MM_ROUND_DOWN) return f(std::integral_constant<int, kRoundConvertFix>{});
  }
  f(std::integral_constant<int, kRoundConvert>{});
}

inline __m256 decode8(__m256i s, bool arith) {
  __m256 w;
  if (arith)
    with_round_path<true>([&](auto round) { w = decode8_arith<decltype(round)::value>(s); });
  else w = decode8_lut(s);
  return w;
}

inline __m256i load8(const uint32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store8(uint32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// Four vectors v0..v3 each holding the 4 chunks of lane i (low 128 bits) and
// lane i + 4 (high 128 bits) -> out[c] = chunk c of lanes 0..7 in order.
inline void transpose_chunks(__m256i v0, __m256i v1, __m256i v2, __m256i v3, __m256i out[4]) {
  const __m256i t0 = _mm256_unpacklo_epi32(v0, v1);
  const __m256i t1 = _mm256_unpacklo_epi32(v2, v3);
  const __m256i t2 = _mm256_unpackhi_epi32(v0, v1);
  const __m256i t3 = _mm256_unpackhi_epi32(v2, v3);
  out[0] = _mm256_unpacklo_epi64(t0, t1);
  out[1] = _mm256_unpackhi_epi64(t0, t1);
  out[2] = _mm256_unpacklo_epi64(t2, t3);
  out[3] = _mm256_unpackhi_epi64(t2, t3);
}

// The chunks of one group: chunks[slot][lane], each zero-extended to 32 bits
// (the lane_chunks<R> of every lane, Note [Group expansion]).  Reads exactly
// the group's 64R words.
template <int R>
inline void group_chunks(const uint16_t* buf, uint32_t chunks[4][32]) {
  for (int q = 0; q < 4; ++q) {
    __m256i c[4];
    if constexpr (R == 1) {
      // Lane l is one 32-bit word holding its four 8-bit chunks.
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 16 * q));
      const __m256i m8 = _mm256_set1_epi32(0xFF);
      c[0] = _mm256_and_si256(d, m8);
      c[1] = _mm256_and_si256(_mm256_srli_epi32(d, 8), m8);
      c[2] = _mm256_and_si256(_mm256_srli_epi32(d, 16), m8);
      c[3] = _mm256_srli_epi32(d, 24);
    } else if constexpr (R == 2) {
      // Lane l is four 16-bit chunks; widen lanes i and i + 4 together.
      const uint16_t* lw = buf + 32 * q;
      __m256i v[4];
      for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lw + 4 * i));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lw + 4 * (i + 4)));
        v[i] = _mm256_cvtepu16_epi32(_mm_unpacklo_epi64(a, b));
      }
      transpose_chunks(v[0], v[1], v[2], v[3], c);
    } else if constexpr (R == 3) {
      // Lane l is three 32-bit words d0, d1, d2 (96 bits, four 24-bit
      // chunks); deinterleave the 24 words of eight lanes.
      const __m256i* src = reinterpret_cast<const __m256i*>(buf + 48 * q);
      const __m256i x0 = _mm256_loadu_si256(src);
      const __m256i x1 = _mm256_loadu_si256(src + 1);
      const __m256i x2 = _mm256_loadu_si256(src + 2);
      const __m256i d0 = _mm256_permutevar8x32_epi32(
          _mm256_blend_epi32(_mm256_blend_epi32(x0, x1, 0x92), x2, 0x24),
          _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
      const __m256i d1 = _mm256_permutevar8x32_epi32(
          _mm256_blend_epi32(_mm256_blend_epi32(x0, x1, 0x24), x2, 0x49),
          _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
      const __m256i d2 = _mm256_permutevar8x32_epi32(
          _mm256_blend_epi32(_mm256_blend_epi32(x0, x1, 0x49), x2, 0x92),
          _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
      c[0] = _mm256_and_si256(d0, _mm256_set1_epi32(0xFFFFFF));
      c[1] =
          _mm256_or_si256(_mm256_srli_epi32(d0, 24),
                          _mm256_and_si256(_mm256_slli_epi32(d1, 8), _mm256_set1_epi32(0xFFFF00)));
      c[2] =
          _mm256_or_si256(_mm256_srli_epi32(d1, 16),
                          _mm256_and_si256(_mm256_slli_epi32(d2, 16), _mm256_set1_epi32(0xFF0000)));
      c[3] = _mm256_srli_epi32(d2, 8);
    } else {
      // Lane l is four 32-bit chunks.
      const uint16_t* lw = buf + 64 * q;
      __m256i v[4];
      for (int i = 0; i < 4; ++i)
        v[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(lw + 8 * (i + 4)),
                                   reinterpret_cast<const __m128i*>(lw + 8 * i));
      transpose_chunks(v[0], v[1], v[2], v[3], c);
    }
    for (int slot = 0; slot < 4; ++slot) store8(&chunks[slot][8 * q], c[slot]);
  }
}

// (v >> n) & 0xFFFF, the mask left out when the shift already clears the
// high half (top == true).
template <bool Top>
inline __m256i window16(__m256i v, int n) {
  const __m256i sh = _mm256_srli_epi32(v, n);
  if constexpr (Top) return sh;
  else return _mm256_and_si256(sh, _mm256_set1_epi32(0xFFFF));
}

// States j = 0..7 of lanes 8q .. 8q + 7 of one tile, from the tile's chunk
// vectors of this quarter (cur) and the next one (nxt, quarter q + 1 mod 4).
template <int R>
inline void quarter_states(__m256i cur, __m256i nxt, __m256i s[8]) {
  // n1, n2: chunks of lanes l + 1 and l + 2.
  const __m256i mid = _mm256_permute2x128_si256(cur, nxt, 0x21);
  const __m256i n1 = _mm256_alignr_epi8(mid, cur, 4);
  if constexpr (R == 1) {
    const __m256i n2 = _mm256_alignr_epi8(mid, cur, 8);
    // ext = chunk(8) . n1(8) . n2(8): 24 bits.
    const __m256i ext =
        _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(cur, 16), _mm256_slli_epi32(n1, 8)), n2);
    s[0] = window16<true>(ext, 8);
    for (int j = 1; j < 8; ++j) s[j] = window16<false>(ext, 8 - j);
  } else if constexpr (R == 2) {
    // ext = chunk(16) . n1(16): 32 bits; state 0 is the chunk itself.
    const __m256i ext = _mm256_or_si256(_mm256_slli_epi32(cur, 16), n1);
    s[0] = cur;
    for (int j = 1; j < 8; ++j) s[j] = window16<false>(ext, 16 - 2 * j);
  } else if constexpr (R == 3) {
    // ext = chunk(24) . cont(16), cont = n1 >> 8: 40 bits, read through two
    // 32-bit windows: lo = ext mod 2^32 and hi = ext >> 8.
    const __m256i lo = _mm256_or_si256(_mm256_slli_epi32(cur, 16), _mm256_srli_epi32(n1, 8));
    const __m256i hi = _mm256_or_si256(_mm256_slli_epi32(cur, 8), _mm256_srli_epi32(n1, 16));
    s[0] = window16<true>(hi, 16);
    s[1] = window16<false>(hi, 13);
    s[2] = window16<false>(hi, 10);
    for (int j = 3; j < 8; ++j) s[j] = window16<false>(lo, 3 * (8 - j));
  } else {
    // ext = chunk(32) . cont(16), cont = n1 >> 16: states 0..3 lie in the
    // chunk, states 4..7 in lo = ext mod 2^32.
    const __m256i lo = _mm256_or_si256(_mm256_slli_epi32(cur, 16), _mm256_srli_epi32(n1, 16));
    s[0] = window16<true>(cur, 16);
    s[1] = window16<false>(cur, 12);
    s[2] = window16<false>(cur, 8);
    s[3] = window16<false>(cur, 4);
    s[4] = window16<true>(lo, 16);
    s[5] = window16<false>(lo, 12);
    s[6] = window16<false>(lo, 8);
    s[7] = window16<false>(lo, 4);
  }
}

// Decoded weights wv[j] (j = 0..7) of lanes 8q .. 8q + 7 of the tile whose
// chunks are ch[0..31].
template <int R, bool Arith, int Round>
inline void quarter_weights(const uint32_t* ch, int q, __m256 wv[8]) {
  __m256i s[8];
  quarter_states<R>(load8(ch + 8 * q), load8(ch + 8 * ((q + 1) & 3)), s);
  for (int j = 0; j < 8; ++j) wv[j] = decode8_t<Arith, Round>(s[j]);
}

// The same weights as binary16 patterns, for decompress, written to hv[j]
// (16-byte aligned).  The arithmetic decode converts straight to memory: the
// conversion with a memory destination is one arithmetic instruction, with
// a register destination two (Note [AVX2 decode bound]); the asm statement
// keeps the compiler from turning it back into the register form.
template <int R, bool Arith, int Round>
inline void quarter_halves(const uint32_t* ch, int q, uint16_t (*hv)[8]) {
  __m256i s[8];
  quarter_states<R>(load8(ch + 8 * q), load8(ch + 8 * ((q + 1) & 3)), s);
  for (int j = 0; j < 8; ++j) {
    if constexpr (Arith) {
      asm("vcvtps2ph $8, %1, %0"
          : "=m"(*reinterpret_cast<__m128i*>(hv[j]))
          : "x"(code_sum8<Round == kRoundConvertFix>(s[j])));
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(hv[j]), decode8_half_t<Arith, Round>(s[j]));
    }
  }
}

// Lane i of xp0, xp1, xp2, xp3 holds x at columns c, c + 1, c + 8, c + 9 of
// the k-tile at xc, with c = 2 * (i mod 4).
struct XPerm {
  __m256 xp0, xp1, xp2, xp3;
};

inline XPerm permute_inputs(const float* xc) {
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  const __m256 xlo = _mm256_loadu_ps(xc);
  const __m256 xhi = _mm256_loadu_ps(xc + 8);
  return {_mm256_permutevar8x32_ps(xlo, pidx0), _mm256_permutevar8x32_ps(xlo, pidx1),
          _mm256_permutevar8x32_ps(xhi, pidx0), _mm256_permutevar8x32_ps(xhi, pidx1)};
}

// The two chains of one lane quarter (Note [AVX2 summation order]).
inline void fma_chains(const __m256 wv[8], const XPerm& xp, float* ag_p, float* a8_p) {
  __m256 ag = _mm256_load_ps(ag_p);
  __m256 a8 = _mm256_load_ps(a8_p);
  ag = _mm256_fmadd_ps(wv[0], xp.xp0, ag);
  a8 = _mm256_fmadd_ps(wv[2], xp.xp0, a8);
  ag = _mm256_fmadd_ps(wv[1], xp.xp1, ag);
  a8 = _mm256_fmadd_ps(wv[3], xp.xp1, a8);
  ag = _mm256_fmadd_ps(wv[4], xp.xp2, ag);
  a8 = _mm256_fmadd_ps(wv[6], xp.xp2, a8);
  ag = _mm256_fmadd_ps(wv[5], xp.xp3, ag);
  a8 = _mm256_fmadd_ps(wv[7], xp.xp3, a8);
  _mm256_store_ps(ag_p, ag);
  _mm256_store_ps(a8_p, a8);
}

// The two chains of lane quarter q of the tile whose chunks are ch[0..31]
// (Note [AVX2 summation order]), each weight decoded right before its
// multiply-add: only the two chains, the four input patterns and the code's
// constants stay live, so nothing spills (matvec, where each weight has one
// use).
template <int R, bool Arith, int Round>
inline void quarter_chains(const uint32_t* ch, int q, const XPerm& xp, float* ag_p, float* a8_p) {
  __m256i s[8];
  quarter_states<R>(load8(ch + 8 * q), load8(ch + 8 * ((q + 1) & 3)), s);
  __m256 ag = _mm256_load_ps(ag_p);
  __m256 a8 = _mm256_load_ps(a8_p);
  if constexpr (Arith && Round == kRoundFloat) {
    // Software-pipelined by one weight vector: the exact sum of the next
    // vector is formed before the current one is rounded and multiplied, so
    // that instructions reach the scheduler closer to the order in which
    // their inputs become ready (Note [AVX2 decode bound]).  Each chain still
    // takes its products in the same order.
    constexpr int kOrder[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    __m256 sum[8];
#pragma GCC unroll 9
    for (int t = 0; t <= 8; ++t) {
      if (t < 8) sum[t] = code_sum8<false>(s[kOrder[t]]);
      if (t >= 1) {
        const int i = t - 1;
        const __m256 xv = i < 2 ? xp.xp0 : i < 4 ? xp.xp1 : i < 6 ? xp.xp2 : xp.xp3;
        const __m256 w = round_to_half_rne(sum[i]);
        if (i % 2 == 0) ag = _mm256_fmadd_ps(w, xv, ag);
        else a8 = _mm256_fmadd_ps(w, xv, a8);
      }
    }
  } else {
    ag = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[0]), xp.xp0, ag);
    a8 = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[2]), xp.xp0, a8);
    ag = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[1]), xp.xp1, ag);
    a8 = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[3]), xp.xp1, a8);
    ag = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[4]), xp.xp2, ag);
    a8 = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[6]), xp.xp2, a8);
    ag = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[5]), xp.xp3, ag);
    a8 = _mm256_fmadd_ps(decode8_t<Arith, Round>(s[7]), xp.xp3, a8);
  }
  _mm256_store_ps(ag_p, ag);
  _mm256_store_ps(a8_p, a8);
}

// Reduces one row block's lane sums acc[submi][half][q][i] into 32 outputs.
inline void reduce_block(const float acc[2][2][4][8], float* yp, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi)
    for (int half = 0; half < 2; ++half)
      for (int q = 0; q < 4; ++q) {
        const float* a = acc[submi][half][q];
        const float r_even = (a[0] + a[1]) + (a[2] + a[3]);
        const float r_odd = (a[4] + a[5]) + (a[6] + a[7]);
        const int row = 16 * submi + 8 * half + 2 * q;
        const float ve = r_even * wscale;
        const float vo = r_odd * wscale;
        if (accum) {
          yp[row] = yp[row] + ve;
          yp[row + 1] = yp[row + 1] + vo;
        } else {
          yp[row] = ve;
          yp[row + 1] = vo;
        }
      }
}

struct Avx2Impl {
  static constexpr bool kDecodeVariants = true;
  static constexpr int kArrangedPerValue = 0;
  static constexpr bool kStraightDecompress = false;

  // Outputs at least this large and 64-byte aligned are written by
  // non-temporal stores (Note [AVX2 streaming decompress]).
  static constexpr int64_t kStreamBytes = int64_t(4) << 20;

  // Note [AVX2 streaming decompress]
  // Decompress visits the groups in memory order (it writes every weight
  // once, so the walk order of the multiply kernels does not matter) and
  // assembles each of a group's 32 rows as one 64-byte piece (two 32-byte
  // stores, both tiles of the group row), so that a whole matrix, far larger
  // than the caches, can be written by non-temporal stores that fill whole
  // cache lines: ordinary stores first read every line they write.  Small
  // outputs (the cached slices of the decode-GEMM path) keep ordinary stores,
  // since their reader wants them in cache.
  template <int R, bool Arith>
  static void decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
    const bool stream = m * k * 2 >= kStreamBytes && reinterpret_cast<uintptr_t>(W) % 64 == 0;
    with_round_path<Arith>([&](auto round) {
      if (stream) {
        decompress_with<R, Arith, decltype(round)::value, true>(packed, W, m, k);
        _mm_sfence();
      } else {
        decompress_with<R, Arith, decltype(round)::value, false>(packed, W, m, k);
      }
    });
  }

  template <int R, bool Arith, int Round, bool Stream>
  static void decompress_with(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
    const Geom g = Geom::make(m, k, R);
    alignas(32) uint32_t chunks[4][32];
    for (int64_t p = 0; p < m / 32; ++p) {
      const uint16_t* base = packed + p * g.weight_row_step;
      for (int64_t Q = 0; Q < k / 32; ++Q) {
        group_chunks<R>(base + Q * g.weight_step, chunks);
        decompress_group<R, Arith, Round, Stream>(chunks, W + 32 * (p * k + Q), k);
      }
    }
  }

  // Writes the 32 x 32 weights of one group from its chunks to dst (row
  // stride k).  Takes its operands by value: the vector stores may alias
  // anything, and would otherwise force reloads of captured variables.
  //
  // Lanes 4g .. 4g + 3 hold tile rows g and g + 8, states 0, 1 (row g) and
  // 2, 3 (row g + 8) at columns 2q, 2q + 1 and states 4, 5 and 6, 7 at
  // columns 2q + 8, 2q + 9.  Interleaving the half vectors of states j and
  // j + 1 therefore gives eight consecutive columns of one row for lanes
  // 8q .. 8q + 3 (tile row 2q) and 8q + 4 .. 8q + 7 (2q + 1); the four
  // 16-byte pieces of a group row (two per tile) make two 32-byte stores.
  // Every decoded value is a binary16 number (Note [Arithmetic decode]), so
  // the conversion with round-to-nearest-even is exact and gives the same
  // bits as float_to_half_rn and g_lut16.
  template <int R, bool Arith, int Round, bool Stream>
  static void decompress_group(const uint32_t (*chunks)[32], uint16_t* dst, int64_t k) {
    const auto put = [](uint16_t* d, __m128i lo, __m128i hi) {
      const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
      if constexpr (Stream) _mm256_stream_si256(reinterpret_cast<__m256i*>(d), v);
      else _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
    };
    for (int submi = 0; submi < 2; ++submi) {
      for (int q = 0; q < 4; ++q) {
        alignas(16) uint16_t hm[2][8][8];  // [subki][j]: eight halves
        for (int subki = 0; subki < 2; ++subki)
          quarter_halves<R, Arith, Round>(chunks[kSlotMap[submi][subki]], q, hm[subki]);
        const auto hv = [&](int subki, int j) {
          return _mm_load_si128(reinterpret_cast<const __m128i*>(hm[subki][j]));
        };
        // Tile rows 2q, 2q + 1, 2q + 8, 2q + 9 take the pairs (0, 1), (0, 1),
        // (2, 3), (2, 3), low or high interleave, and (4, 5) or (6, 7) for
        // columns 8..15 of each tile.
        uint16_t* row = dst + (16 * submi + 2 * q) * k;
        for (int r = 0; r < 4; ++r) {
          const int j = (r >> 1) * 2;
          const auto il = [&](__m128i a, __m128i b) {
            return (r & 1) ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
          };
          uint16_t* d = row + ((r >> 1) * 8 + (r & 1)) * k;
          put(d, il(hv(0, j), hv(0, j + 1)), il(hv(0, j + 4), hv(0, j + 5)));
          put(d + 16, il(hv(1, j), hv(1, j + 1)), il(hv(1, j + 4), hv(1, j + 5)));
        }
      }
    }
  }

  template <int R, bool Arith>
  static void matvec(const uint16_t* packed, const float* x, float* y, int64_t k, float wscale,
                     bool accum, int64_t blk_begin, int64_t blk_end) {
    with_round_path<Arith>([&](auto round) {
      matvec_with<R, Arith, decltype(round)::value>(packed, x, y, k, wscale, accum, blk_begin,
                                                    blk_end);
    });
  }

  template <int R, bool Arith, int Round>
  static void matvec_with(const uint16_t* packed, const float* x, float* y, int64_t k, float wscale,
                          bool accum, int64_t blk_begin, int64_t blk_end) {
    // Only k enters the walk; 32 stands in for m.
    const Geom g = Geom::make(32, k, R);
    alignas(32) uint32_t chunks[4][32];
    alignas(32) float accbuf[2][2][4][8];
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      for (int i = 0; i < 16; ++i)
        _mm256_store_ps(&accbuf[0][0][0][0] + 8 * i, _mm256_setzero_ps());
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        group_chunks<R>(grp, chunks);
        for (int subki = 0; subki < 2; ++subki) {
          const XPerm xp = permute_inputs(x + 16 * (2 * Q + subki));
#pragma GCC unroll 2
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t* ch = chunks[kSlotMap[submi][subki]];
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q)
              quarter_chains<R, Arith, Round>(ch, q, xp, accbuf[submi][0][q], accbuf[submi][1][q]);
          }
        }
      });
      reduce_block(accbuf, y + 32 * p, wscale, accum);
    }
  }

  template <int R, bool Arith>
  static void matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                     int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
    with_round_path<Arith>([&](auto round) {
      matmul_with<R, Arith, decltype(round)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin,
                                                    blk_end);
    });
  }

  template <int R, bool Arith, int Round>
  static void matmul_with(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                          int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
    const Geom g = Geom::make(m, k, R);
    alignas(32) uint32_t chunks[4][32];
    alignas(32) float accbuf[8][2][2][4][8];
    // The four input patterns of every batch row for the current k-tile,
    // built once per k-tile and read by all eight (submi, q) quarters.
    alignas(32) XPerm xperm[8];
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      for (int64_t b = 0; b < B; ++b)
        for (int i = 0; i < 16; ++i)
          _mm256_store_ps(&accbuf[b][0][0][0][0] + 8 * i, _mm256_setzero_ps());
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        group_chunks<R>(grp, chunks);
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t k_tile = 2 * Q + subki;
          for (int64_t b = 0; b < B; ++b) xperm[b] = permute_inputs(x + b * k + 16 * k_tile);
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t* ch = chunks[kSlotMap[submi][subki]];
            for (int q = 0; q < 4; ++q) {
              __m256 wv[8];
              quarter_weights<R, Arith, Round>(ch, q, wv);
              for (int64_t b = 0; b < B; ++b)
                fma_chains(wv, xperm[b], accbuf[b][submi][0][q], accbuf[b][submi][1][q]);
            }
          }
        }
      });
      for (int64_t b = 0; b < B; ++b) reduce_block(accbuf[b], y + b * m + 32 * p, wscale, accum);
    }
  }
};

constexpr Kernels kAvx2 = kernels_of<Avx2Impl>();

// Test hooks (see TierProbes).
void probe_decode(const uint32_t* s, int64_t n, bool arith, float* out) {
  for (int64_t i = 0; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i,
                     decode8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), arith));
}

template <int R>
void expand_group_with(const uint16_t* buf, uint32_t* states) {
  alignas(32) uint32_t chunks[4][32];
  group_chunks<R>(buf, chunks);
  for (int slot = 0; slot < 4; ++slot)
    for (int q = 0; q < 4; ++q) {
      __m256i s[8];
      quarter_states<R>(load8(&chunks[slot][8 * q]), load8(&chunks[slot][8 * ((q + 1) & 3)]), s);
      for (int j = 0; j < 8; ++j)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + (slot * 8 + j) * 32 + 8 * q), s[j]);
    }
}

void probe_expand_group(const uint16_t* buf, int R, uint32_t* states) {
  with_bits(R, [&](auto r) { expand_group_with<decltype(r)::value>(buf, states); });
}

constexpr TierProbes kAvx2Probes = {probe_decode, probe_expand_group, false, true};

}  // namespace

const Kernels* avx2_kernels() { return &kAvx2; }
const TierProbes* avx2_probes() { return &kAvx2Probes; }

}  // namespace wzr_cpu
