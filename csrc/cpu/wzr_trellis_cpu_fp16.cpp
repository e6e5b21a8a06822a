// AVX-512 FP16 tier: the 512-bit kernel template instantiated with a decode
// that adds the two halves of the value code with one half-precision vector
// addition (rounded in the MXCSR mode; in the default mode this is exactly
// the table value) and widens the sum to float.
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

struct DecodeFp16 {
  static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512i h = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(kCodeMul))),
                                       _mm512_set1_epi32(int(kCodeAdd)));
    const __m512i r = _mm512_ternarylogic_epi32(h, _mm512_set1_epi32(int(kCodeMask)),
                                                _mm512_set1_epi32(int(kCodeXor)), 0x6A);
    const __m256h lo = _mm256_castsi256_ph(_mm512_cvtepi32_epi16(r));
    const __m256h hi = _mm256_castsi256_ph(_mm512_cvtepi32_epi16(_mm512_srli_epi32(r, 16)));
    return _mm512_cvtxph_ps(_mm256_add_ph(lo, hi));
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
