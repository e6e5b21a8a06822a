// AVX-512 FP16 tier: the 512-bit kernel template instantiated with a decode
// that adds the two halves of the value code with one half-precision vector
// addition (rounded in the MXCSR mode; in the default mode this is exactly
// the table value) and widens the sum to float.
#include "x86/wzr_trellis_cpu_zmm.h"

namespace wzr_cpu {
namespace {

// Note [FP16 decode bound]
// With two 512-bit vector ports (p0 with the fused p1, and p5; VPSHRDW and
// the converting half of vcvtph2psx only on p0, the compare to a mask, the
// extract and the other half of each conversion only on p5), matvec at
// R = 2 issues per 32 weights, counted from the compiler's code of one
// group:
//   value code  3 multiplies, 3 adds, compare + masked subtract (carry),
//               2 three-input logic                            10 uops
//   states      one VPSHRDW (none for state 0) + the slot set-up  ~1.2
//   sum, widen  vaddph, 2 conversions (2 uops each), extract   6
//   multiply    2 FMAs                                         2
//   per group   chunk and input permutes                      ~0.4
// = ~19.6 uops, ~4.9 cycles per 16 weights with both ports busy (~4.5 of
// the 19.6 can only go to p5 and ~3 only to p0, so the two ports balance):
// ~9.8 to 10.7 G weights/s at 3.0 to 3.3 GHz.  Before the concatenating
// shifts (Note [Paired windows]) a state took two shifts and a select, ~21.8
// uops per 32 weights.  Converting from memory instead of extracting saves
// the extract but the 64-byte store and 32-byte reload slowed the 8-row
// matmul, so the conversions read registers.  What remains is the value code
// (10 of the ~20 uops) and the widening the float FMAs need.
struct DecodeFp16 {
  static constexpr bool kFollowsRoundingMode = true;
  static constexpr bool kPairedLanes = true;
  WZR_ZMM_INLINE static void decode32(__m512i s, bool arith, __m512& f0, __m512& f1) {
    if (!arith) return zmm_lut_decode32(s, f0, f1);
    __m512i lo, hi;
    zmm_code_halves(s, lo, hi);
    // One 32-lane half-precision addition rounds each exact sum once (MXCSR
    // mode); widening to float is exact.
    const __m512i sum =
        _mm512_castph_si512(_mm512_add_ph(_mm512_castsi512_ph(lo), _mm512_castsi512_ph(hi)));
    f0 = _mm512_cvtxph_ps(_mm256_castsi256_ph(_mm512_castsi512_si256(sum)));
    f1 = _mm512_cvtxph_ps(_mm256_castsi256_ph(_mm512_extracti64x4_epi64(sum, 1)));
  }
  // The half-precision sum is the weight itself; no float round trip.
  WZR_ZMM_INLINE static __m512i decode32_half(__m512i s, bool arith) {
    if (!arith) return zmm_lut_decode32_half(s);
    __m512i lo, hi;
    zmm_code_halves(s, lo, hi);
    return _mm512_castph_si512(_mm512_add_ph(_mm512_castsi512_ph(lo), _mm512_castsi512_ph(hi)));
  }
};

}  // namespace

const Kernels* avx512fp16_kernels() { return &ZmmRecords<DecodeFp16>::kernels; }
const TierProbes* avx512fp16_probes() { return &ZmmRecords<DecodeFp16>::probes; }

}  // namespace wzr_cpu
