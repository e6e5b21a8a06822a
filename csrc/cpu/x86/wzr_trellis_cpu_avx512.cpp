// AVX-512 tier (F, VL, BW with FMA and F16C): the 512-bit kernel template
// instantiated with a decode that adds the two halves of the value code in
// float and rounds the exact sum to half by the conversion's own
// round-to-nearest-even, so it never depends on the MXCSR rounding mode.
#include <immintrin.h>

#include <type_traits>

// GCC 12 reports the deliberately undefined filler of its own set1/setzero
// intrinsics as "(may be) used uninitialized"; the warning says nothing about
// this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

#include "wzr_trellis_cpu_zmm.h"

// a + b rounded to nearest-even by the instruction itself, not by MXCSR.
WZR_ZMM_INLINE __m512 zmm_exact_sum(__m512 a, __m512 b) {
  return _mm512_add_round_ps(a, b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

struct DecodeAvx512 {
  static constexpr bool kFollowsRoundingMode = false;
  WZR_ZMM_INLINE static void decode32(__m512i s, bool arith, __m512& f0, __m512& f1) {
    if (!arith) return zmm_lut_decode32(s, f0, f1);
    __m512i lo, hi;
    zmm_code_halves(s, lo, hi);
    // Both halves are normal with exponents 12..15: the float sum is exact
    // and the conversion to half is its only rounding, by the instruction's
    // own round-to-nearest-even.  The add carries its own rounding mode too,
    // so that a cancelling state sums to +0 even when MXCSR rounds down.
    const auto round = [](__m256i l, __m256i h) {
      const __m512 sum = zmm_exact_sum(_mm512_cvtph_ps(l), _mm512_cvtph_ps(h));
      return _mm512_cvtph_ps(_mm512_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    };
    f0 = round(_mm512_castsi512_si256(lo), _mm512_castsi512_si256(hi));
    f1 = round(_mm512_extracti64x4_epi64(lo, 1), _mm512_extracti64x4_epi64(hi, 1));
  }
  // The same rounding as decode32, stopped at the half patterns.
  WZR_ZMM_INLINE static __m512i decode32_half(__m512i s, bool arith) {
    if (!arith) return zmm_lut_decode32_half(s);
    __m512i lo, hi;
    zmm_code_halves(s, lo, hi);
    const auto sum = [](__m256i l, __m256i h) {
      return zmm_exact_sum(_mm512_cvtph_ps(l), _mm512_cvtph_ps(h));
    };
    return zmm_halves_of(
        sum(_mm512_castsi512_si256(lo), _mm512_castsi512_si256(hi)),
        sum(_mm512_extracti64x4_epi64(lo, 1), _mm512_extracti64x4_epi64(hi, 1)));
  }
};

}  // namespace

const Kernels* avx512_kernels() { return &ZmmRecords<DecodeAvx512>::kernels; }
const TierProbes* avx512_probes() { return &ZmmRecords<DecodeAvx512>::probes; }

}  // namespace wzr_cpu
