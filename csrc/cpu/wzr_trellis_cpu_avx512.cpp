// AVX-512 tier (F, VL, BW with FMA and F16C): the 512-bit kernel template
// instantiated with a decode that adds the two halves of the value code in
// float and rounds the exact sum to half by the conversion's own
// round-to-nearest-even, so it never depends on the MXCSR rounding mode.
#include <immintrin.h>

// GCC 12 reports the deliberately undefined filler of its own set1/setzero
// intrinsics as "may be used uninitialized"; the warning says nothing about
// this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

#include "wzr_trellis_cpu_zmm.h"

// Narrows the value code of 16 states into its low and high binary16 halves.
inline void zmm_code_halves(__m512i s, __m256i& lo, __m256i& hi) {
  const __m512i h = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(kCodeMul))),
                                     _mm512_set1_epi32(int(kCodeAdd)));
  // (h & mask) ^ xor in one three-input operation (truth table 0x6A).
  const __m512i r = _mm512_ternarylogic_epi32(h, _mm512_set1_epi32(int(kCodeMask)),
                                              _mm512_set1_epi32(int(kCodeXor)), 0x6A);
  lo = _mm512_cvtepi32_epi16(r);
  hi = _mm512_cvtepi32_epi16(_mm512_srli_epi32(r, 16));
}

struct DecodeAvx512 {
  static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    __m256i lo, hi;
    zmm_code_halves(s, lo, hi);
    // Both halves are normal with exponents 12..15: the float sum is exact
    // and the conversion below is its only rounding.
    const __m512 sum = _mm512_add_ps(_mm512_cvtph_ps(lo), _mm512_cvtph_ps(hi));
    return _mm512_cvtph_ps(_mm512_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
};

void decompress_avx512(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  zmm_decompress<DecodeAvx512>(packed, W, m, k, R);
}

void matvec_avx512(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                   float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matvec<DecodeAvx512>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_avx512(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                   int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                   int64_t blk_end) {
  zmm_matmul<DecodeAvx512>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

constexpr Kernels kAvx512 = {decompress_avx512, matvec_avx512, matmul_avx512};
constexpr TierProbes kAvx512Probes = {zmm_probe_decode<DecodeAvx512>, zmm_probe_expand};

}  // namespace

const Kernels* avx512_kernels() { return &kAvx512; }
const TierProbes* avx512_probes() { return &kAvx512Probes; }

}  // namespace wzr_cpu
