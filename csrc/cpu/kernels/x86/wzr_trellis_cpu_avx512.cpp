// AVX-512 tier (F, VL, BW with FMA and F16C): the 512-bit kernel template
// instantiated with a decode that adds the two halves of the value code in
// float and rounds the exact sum to half with its own round-to-nearest-even,
// so it never depends on the MXCSR rounding mode.
#include "x86/wzr_trellis_cpu_zmm.h"

namespace wzr_cpu {
namespace {

// a + b rounded to nearest-even by the instruction itself, not by MXCSR.
WZR_ZMM_INLINE __m512 zmm_exact_sum(__m512 a, __m512 b) {
  return _mm512_add_round_ps(a, b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// x rounded to the nearest binary16 value (ties to even), as a float, for
// the sums of decode16: x is a multiple of 2^-13 below 4 in magnitude, so
// the result is normal or zero and rounding it is rounding the significand
// to 11 bits.  Veltkamp's split does that in three float operations on
// either vector port: with g = x (2^13 + 1), (x - g) + g is x rounded to
// 24 - 13 = 11 bits.  Each step rounds to nearest-even by its own embedded
// rounding, not by MXCSR.  For every state the result is bit for bit the
// conversion to half and back (the tier tests decode all 65536 states).
WZR_ZMM_INLINE __m512 zmm_round_to_half(__m512 x) {
  constexpr int kRne = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512 g = _mm512_mul_round_ps(x, _mm512_set1_ps(8193.0f), kRne);
  return _mm512_add_round_ps(_mm512_sub_round_ps(x, g, kRne), g, kRne);
}

// Note [AVX-512 decode bound]
// On the cores this was tuned on (two 512-bit vector ports: p0, which also
// holds the fused p1, and p5; shifts, the 32-bit multiply and half of each
// conversion only on p0, byte shuffles, compares to masks and cross-lane
// permutes only on p5; measured by throughput loops of single instructions
// and pairs), matvec at R = 2 issues per 16 weights, counted from the
// compiler's code of one group:
//   p0 only   3 shifts (two srai, one state shift), vpmulld (2 uops)  5
//   p5 only   the byte shuffle, the group's share of permutes      ~1.4
//   either    2 three-input logic, add, and, float add, the three
//             operations of the rounding to half, FMA              ~9.1
// = ~15.5 uops, so the bound is ~7.75 cycles per 16 weights with both ports
// full (~7.1 G weights/s at 3.45 GHz).  Rounding to half by a conversion
// there and back instead (2 uops each, one on p0 and one on p5, through
// memory) costs one uop more and left p0 nearly saturated (~7.1 uops); the
// rounding in float operations measured ~1% faster in matvec and ~2% in
// matmul at B = 8.  The previous form (16-bit code halves, each widened by a
// conversion, extracts) needed ~17.5 uops per 16 weights, most of the extra
// on p5.  What is left is the value code itself; fewer uops would need a
// cheaper 32-bit multiply or a widening without shifts (VBMI2's
// concatenating shifts, as the FP16 tier uses, are not part of this tier's
// instruction set).

struct DecodeAvx512 {
  static constexpr bool kFollowsRoundingMode = false;
  static constexpr bool kPairedLanes = false;
  // 16 states in 32-bit lanes, computed as the AVX2 tier does (Note
  // [Arithmetic decode] in wzr_trellis_cpu_avx2.cpp): one 32-bit multiply-add
  // for the code word, both halves widened to float by shifts and one
  // three-input operation each.  Both halves are normal with exponents
  // 12..15, so the float sum is exact; the add carries its own rounding mode,
  // so that a cancelling state sums to +0 even when MXCSR rounds down.  The
  // rounding to half (zmm_round_to_half) is the only rounding.
  WZR_ZMM_INLINE static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512i h = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(kCodeMul))),
                                       _mm512_set1_epi32(int(kCodeAdd)));
    const __m512i keep = _mm512_set1_epi32(int(kWidenKeep));
    const __m512i flip = _mm512_set1_epi32(int(kWidenFlip));
    // (x & keep) ^ flip in one three-input operation (truth table 0x6A).
    const __m512 hi =
        _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_srai_epi32(h, 3), keep, flip, 0x6A));
    // The lower half moved to the top by a byte shuffle (bytes 0, 1 -> 2, 3,
    // zeros below) rather than a shift: shifts and the multiply share one
    // port, the shuffle runs on the other.
    const __m512i to_top = _mm512_set4_epi32(0x0D0C8080, 0x09088080, 0x05048080, 0x01008080);
    const __m512 lo = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
        _mm512_srai_epi32(_mm512_shuffle_epi8(h, to_top), 3), keep, flip, 0x6A));
    return zmm_round_to_half(zmm_exact_sum(lo, hi));
  }
  // The same rounding as decode16 on 32 sixteen-bit states (the layout
  // decompress builds), stopped at the half patterns.
  WZR_ZMM_INLINE static __m512i decode32_half(__m512i s, bool arith) {
    if (!arith) return zmm_lut_decode32_half(s);
    __m512i lo, hi;
    zmm_code_halves(s, lo, hi);
    const auto sum = [](__m256i l, __m256i h) {
      return zmm_exact_sum(_mm512_cvtph_ps(l), _mm512_cvtph_ps(h));
    };
    return zmm_halves_of(sum(_mm512_castsi512_si256(lo), _mm512_castsi512_si256(hi)),
                         sum(_mm512_extracti64x4_epi64(lo, 1), _mm512_extracti64x4_epi64(hi, 1)));
  }
};

}  // namespace

const Kernels* avx512_kernels() { return &ZmmRecords<DecodeAvx512>::kernels; }
const TierProbes* avx512_probes() { return &ZmmRecords<DecodeAvx512>::probes; }

}  // namespace wzr_cpu
