// AVX2 tier of the decode-GEMM kernels (AVX2, FMA, F16C).  Note
// [Decode-GEMM summation order] in wzr_gemm_cpu.h defines the results.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "wzr_gemm_cpu.h"

namespace wzr_cpu {
namespace {

void widen(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(src + i))));
  for (; i < n; ++i) dst[i] = half_to_float(src[i]);
}

void widen_add(const uint16_t* src, float scale, float* dst, int64_t n) {
  const __m256 s = _mm256_set1_ps(scale);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 h = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(src + i)));
    _mm256_storeu_ps(dst + i, _mm256_add_ps(_mm256_loadu_ps(dst + i), _mm256_mul_ps(s, h)));
  }
  for (; i < n; ++i) {
    const float p = scale * half_to_float(src[i]);
    dst[i] = dst[i] + p;
  }
}

// Eight bfloat16 bits (rounded to nearest even) in the low halves of the
// 32-bit lanes of f.
inline __m256i bf16_bits(__m256 f) {
  const __m256i u = _mm256_castps_si256(f);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), odd),
                           16);
}

void to_bf16(const float* src, uint16_t* dst, int64_t n) {
  const __m256i quiet = _mm256_set1_epi32(0x40);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i r[2];
    for (int h = 0; h < 2; ++h) {
      const __m256 f = _mm256_loadu_ps(src + i + 8 * h);
      // NaN lanes: the top half of their bits, made quiet.
      const __m256i nan_bits =
          _mm256_or_si256(_mm256_srli_epi32(_mm256_castps_si256(f), 16), quiet);
      r[h] = _mm256_blendv_epi8(bf16_bits(f), nan_bits,
                                _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
    }
    // packus interleaves 128-bit halves; the permute restores element order.
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi32(r[0], r[1]), 0xD8);
    _mm256_storeu_si256((__m256i*)(dst + i), p);
  }
  for (; i < n; ++i) dst[i] = bf16_of(src[i]);
}

template <bool kTwo>
void bf16_rows_impl(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
                    uint16_t* dst, int64_t ldd) {
  const __m256 s = _mm256_set1_ps(scale);
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* a = h1 + r * d;
    const uint16_t* b = h2 + (kTwo ? r * d : 0);
    uint16_t* o = dst + r * ldd;
    int64_t i = 0;
    for (; i + 16 <= d; i += 16) {
      __m256i q[2];
      for (int h = 0; h < 2; ++h) {
        __m256 w = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(a + i + 8 * h)));
        if (kTwo)
          w = _mm256_add_ps(
              w, _mm256_mul_ps(s, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(b + i + 8 * h)))));
        q[h] = bf16_bits(w);
      }
      _mm256_storeu_si256((__m256i*)(o + i),
                          _mm256_permute4x64_epi64(_mm256_packus_epi32(q[0], q[1]), 0xD8));
    }
    for (; i < d; ++i) o[i] = bf16_weight(a[i], kTwo ? b + i : nullptr, scale);
  }
}

void bf16_rows(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
               uint16_t* dst, int64_t ldd) {
  if (h2 != nullptr) bf16_rows_impl<true>(h1, h2, scale, rows, d, dst, ldd);
  else bf16_rows_impl<false>(h1, h2, scale, rows, d, dst, ldd);
}

// One micro-tile: 4 rows of W by 16 batch columns (8 accumulators, 2 loads
// of XT and 4 broadcasts per depth step, within the 16 ymm registers).
inline void tile(const float* W, int64_t ldw, const float* XT, int64_t ldx, int64_t depth,
                 float* C, int64_t ldc, bool init) {
  constexpr int MR = 4;
  __m256 acc[MR][2];
#pragma GCC unroll 4
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < 2; ++v)
      acc[r][v] = init ? _mm256_setzero_ps() : _mm256_loadu_ps(C + r * ldc + 8 * v);
  for (int64_t t = 0; t < depth; ++t) {
    const float* xt = XT + t * ldx;
    const __m256 x0 = _mm256_loadu_ps(xt);
    const __m256 x1 = _mm256_loadu_ps(xt + 8);
#pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) {
      const __m256 w = _mm256_broadcast_ss(W + r * ldw + t);
      acc[r][0] = _mm256_fmadd_ps(w, x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(w, x1, acc[r][1]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < 2; ++v) _mm256_storeu_ps(C + r * ldc + 8 * v, acc[r][v]);
}

void panel(const float* W, int64_t ldw, int64_t rows, const float* XT, int64_t panel_stride,
           int64_t t0, int64_t cols, int64_t depth, float* C, int64_t ldc, bool init) {
  for (int64_t q = 0; q < panel_count(cols); ++q) {
    int64_t j = 0, w = 0;
    panel_span(q, cols, &j, &w);
    const float* xp = XT + q * panel_stride + t0 * w;
    for (int64_t i = 0; i < w; i += 16)
      for (int64_t r = 0; r < rows; r += 4)
        tile(W + r * ldw, ldw, xp + i, w, depth, C + r * ldc + j + i, ldc, init);
  }
}

constexpr GemmKernels kAvx2Gemm = {widen, widen_add, to_bf16, bf16_rows, from_bf16_t_rows, panel};

}  // namespace

const GemmKernels* avx2_gemm_kernels() { return &kAvx2Gemm; }

}  // namespace wzr_cpu
