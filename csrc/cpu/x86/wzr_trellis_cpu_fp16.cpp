// AVX-512 FP16 tier: the 512-bit kernel template instantiated with a decode
// that adds the two halves of the value code with one half-precision vector
// addition (rounded in the MXCSR mode; in the default mode this is exactly
// the table value) and widens the sum to float.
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

struct DecodeFp16 {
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
  static __m512 decode16(__m512i s, bool arith) {
    __m512 f0, f1;
    decode32(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(s)), arith, f0, f1);
    return f0;
  }
};

void decompress_fp16(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  zmm_decompress<DecodeFp16>(packed, W, m, k, R);
}

void matvec_fp16(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matvec<DecodeFp16>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_fp16(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                 int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                 int64_t blk_end) {
  zmm_matmul<DecodeFp16>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

constexpr Kernels kFp16 = {decompress_fp16, matvec_fp16, matmul_fp16};
constexpr TierProbes kFp16Probes = {zmm_probe_decode<DecodeFp16>, zmm_probe_expand};

}  // namespace

const Kernels* avx512fp16_kernels() { return &kFp16; }
const TierProbes* avx512fp16_probes() { return &kFp16Probes; }

}  // namespace wzr_cpu
