// Decode-GEMM kernels of the 512-bit tiers, compiled once by each of them
// (x86/wzr_gemm_cpu_avx512.cpp, x86/wzr_gemm_cpu_fp16.cpp): AVX-512 F, VL,
// BW, FMA and F16C only.  Everything here has internal linkage (Note
// [Instruction-set isolation]); the includer defines its accessor from
// kZmmGemm.  Note [Decode-GEMM summation order] in wzr_gemm_cpu.h defines the
// results.
#pragma once

#include <immintrin.h>

// GCC 12 reports the deliberately undefined filler of its own set1/setzero
// intrinsics as "(may be) used uninitialized"; the warning says nothing about
// this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <algorithm>
#include <cstring>

#include "wzr_gemm_cpu.h"
#include "x86/wzr_bf16_zmm.h"

namespace wzr_cpu {
namespace {

void widen(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(src + i))));
  for (; i < n; ++i) dst[i] = half_to_float(src[i]);
}

void widen_add(const uint16_t* src, float scale, float* dst, int64_t n) {
  const __m512 s = _mm512_set1_ps(scale);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 h = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(src + i)));
    _mm512_storeu_ps(dst + i, _mm512_add_ps(_mm512_loadu_ps(dst + i), _mm512_mul_ps(s, h)));
  }
  for (; i < n; ++i) {
    const float p = scale * half_to_float(src[i]);
    dst[i] = dst[i] + p;
  }
}

// Sixteen bfloat16 bits (rounded to nearest even) in the low halves of the
// 32-bit lanes of f.
inline __m512i bf16_bits(__m512 f) {
  const __m512i u = _mm512_castps_si512(f);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  return _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), odd),
                           16);
}

void to_bf16(const float* src, uint16_t* dst, int64_t n) {
  const __m512i quiet = _mm512_set1_epi32(0x40);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 f = _mm512_loadu_ps(src + i);
    // NaN lanes: the top half of their bits, made quiet.
    const __m512i r = _mm512_mask_or_epi32(bf16_bits(f), _mm512_cmp_ps_mask(f, f, _CMP_UNORD_Q),
                                           _mm512_srli_epi32(_mm512_castps_si512(f), 16), quiet);
    _mm256_storeu_si256((__m256i*)(dst + i), _mm512_cvtepi32_epi16(r));
  }
  for (; i < n; ++i) dst[i] = bf16_of(src[i]);
}

// One stage: 32 halves a step, rounded to bfloat16 in their own 16-bit
// lanes (zmm_bf16_of_normal_halves).  Zeros and subnormals, rare among
// decoded weights, take the float route below for their whole step.
void bf16_rows_one(const uint16_t* h1, int64_t rows, int64_t d, uint16_t* dst, int64_t ldd) {
  const __m512i mag_mask = _mm512_set1_epi16(0x7FFF);
  const __m512i min_normal = _mm512_set1_epi16(0x0400);
  const __m512i normal_span = _mm512_set1_epi16(0x7C00 - 0x0400);
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* a = h1 + r * d;
    uint16_t* o = dst + r * ldd;
    int64_t i = 0;
    for (; i + 32 <= d; i += 32) {
      const __m512i h = _mm512_loadu_si512(a + i);
      const __m512i mag = _mm512_and_si512(h, mag_mask);
      if (_mm512_cmp_epu16_mask(_mm512_sub_epi16(mag, min_normal), normal_span, _MM_CMPINT_LT) !=
          ~__mmask32(0)) {
        for (int64_t j = i; j < i + 32; ++j) o[j] = bf16_weight(a[j], nullptr, 0.0f);
        continue;
      }
      _mm512_storeu_si512(o + i, zmm_bf16_of_normal_halves(h));
    }
    for (; i < d; ++i) o[i] = bf16_weight(a[i], nullptr, 0.0f);
  }
}

// Two stages: the sum in float, 32 values a step: two 16-lane roundings
// packed into one vector (packus works within 128-bit lanes; the 64-bit
// permute restores the order).
void bf16_rows_two(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
                   uint16_t* dst, int64_t ldd) {
  const __m512 s = _mm512_set1_ps(scale);
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* a = h1 + r * d;
    const uint16_t* b = h2 + r * d;
    uint16_t* o = dst + r * ldd;
    int64_t i = 0;
    for (; i + 32 <= d; i += 32) {
      __m512i q[2];
      for (int h = 0; h < 2; ++h) {
        const __m512 w = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(a + i + 16 * h)));
        const __m512 v = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(b + i + 16 * h)));
        q[h] = bf16_bits(_mm512_add_ps(w, _mm512_mul_ps(s, v)));
      }
      _mm512_storeu_si512(o + i,
                          _mm512_permutexvar_epi64(order, _mm512_packus_epi32(q[0], q[1])));
    }
    for (; i < d; ++i) o[i] = bf16_weight(a[i], b + i, scale);
  }
}

void bf16_rows(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
               uint16_t* dst, int64_t ldd) {
  if (h2 != nullptr) bf16_rows_two(h1, h2, scale, rows, d, dst, ldd);
  else bf16_rows_one(h1, rows, d, dst, ldd);
}

// In-register transpose of the 16 x 16 floats r[0..15] (row i of the result
// is column i of the input): pairs, then quads within 128-bit lanes, then
// the lanes themselves in two steps.
inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int h = 0; h < 16; h += 8)
    for (int i = 0; i < 4; ++i) {
      t[h + i] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0x88);
      t[h + i + 4] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0xDD);
    }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD);
  }
}

// 16 x 16 blocks transposed in registers; each output row of a block goes
// out as one 64-byte store (masked at the edges).
void from_bf16_t(const uint16_t* src, int64_t rows, int64_t cols, float scale, float* dst,
                 int64_t ldd) {
  const __m512 s = _mm512_set1_ps(scale);
  for (int64_t c0 = 0; c0 < cols; c0 += 16) {
    const int64_t w = std::min<int64_t>(16, cols - c0);
    const __mmask16 kc = __mmask16((1u << w) - 1u);
    for (int64_t r0 = 0; r0 < rows; r0 += 16) {
      const int64_t h = std::min<int64_t>(16, rows - r0);
      __m512 v[16];
#pragma GCC unroll 16
      for (int r = 0; r < 16; ++r) {
        const __m256i b = r < h ? _mm256_maskz_loadu_epi16(kc, src + (r0 + r) * cols + c0)
                                : _mm256_setzero_si256();
        v[r] = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(b), 16)), s);
      }
      transpose16(v);
      const __mmask16 kr = __mmask16((1u << h) - 1u);
      for (int64_t c = 0; c < w; ++c) _mm512_mask_storeu_ps(dst + (c0 + c) * ldd + r0, kr, v[c]);
    }
  }
}

// One micro-tile: MR rows of W by 16*NV batch columns, all its accumulators
// in registers (24 of the 32 zmm at most, at least 16 so that the fused
// multiply-add latency stays hidden).  Each depth step loads NV vectors of
// XT and broadcasts one W value per row.  kLdw, when not 0, is ldw known at
// compile time (the slice depth, the usual case): the rows are then
// addressed as constant offsets from one pointer instead of MR pointers,
// which with MR = 16 do not fit in the general registers and cost a
// register move on a multiply-add port each.
template <int MR, int NV, int64_t kLdw = 0>
inline void tile(const float* W, int64_t ldw_, const float* XT, int64_t ldx, int64_t depth,
                 float* C, int64_t ldc, bool init) {
  const int64_t ldw = kLdw != 0 ? kLdw : ldw_;
  __m512 acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v)
      acc[r][v] = init ? _mm512_setzero_ps() : _mm512_loadu_ps(C + r * ldc + 16 * v);
  for (int64_t t = 0; t < depth; ++t) {
    const float* xt = XT + t * ldx;
    __m512 xv[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) xv[v] = _mm512_loadu_ps(xt + 16 * v);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const __m512 w = _mm512_set1_ps(W[r * ldw + t]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(w, xv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(C + r * ldc + 16 * v, acc[r][v]);
}

// Panels outside, row tiles inside: the depth x 48 block of a panel one
// slice reads (24 KiB) stays in the first-level cache while every row tile
// of the slice passes over it.  Meanwhile the tiles fetch the block the next
// panel (or, after the last one, the first panel of the next depth slice)
// will read into the second-level cache, a few lines each, so that it is
// near when its turn comes (into the first level it would evict the block in
// use).  The fetch may address up to one block past the end of XT's last
// slice; prefetches never fault.
void panel(const float* W, int64_t ldw, int64_t rows, const float* XT, int64_t panel_stride,
           int64_t t0, int64_t cols, int64_t depth, float* C, int64_t ldc, bool init) {
  const int64_t np = panel_count(cols);
  for (int64_t q = 0; q < np; ++q) {
    int64_t j = 0, w = 0;
    panel_span(q, cols, &j, &w);
    const float* xp = XT + q * panel_stride + t0 * w;
    int64_t jn = 0, wn = 0;
    const int64_t qn = q + 1 < np ? q + 1 : 0;
    panel_span(qn, cols, &jn, &wn);
    const char* next =
        reinterpret_cast<const char*>(XT + qn * panel_stride + (qn == 0 ? t0 + depth : t0) * wn);
    // 64-byte lines of the next block; none with a single panel, whose next
    // block simply follows this one in memory.
    const int64_t lines = np > 1 ? depth * wn / 16 : 0;
    const int64_t per_tile = (lines + rows / kGemmRows - 1) / (rows / kGemmRows);
    int64_t fetched = 0;
    const auto fetch = [&](int64_t count) {
      for (int64_t i = 0; i < count && fetched < lines; ++i, ++fetched)
        _mm_prefetch(next + 64 * fetched, _MM_HINT_T1);
    };
    int64_t r = 0;
    for (; w == 16 && r + 16 <= rows; r += 16) {
      fetch(2 * per_tile);
      if (ldw == kGemmDepth)
        tile<16, 1, kGemmDepth>(W + r * ldw, ldw, xp, w, depth, C + r * ldc + j, ldc, init);
      else
        tile<16, 1>(W + r * ldw, ldw, xp, w, depth, C + r * ldc + j, ldc, init);
    }
    for (; r < rows; r += kGemmRows) {
      fetch(per_tile);
      const float* wr = W + r * ldw;
      float* cr = C + r * ldc + j;
      if (w == 48) tile<8, 3>(wr, ldw, xp, w, depth, cr, ldc, init);
      else if (w == 32) tile<8, 2>(wr, ldw, xp, w, depth, cr, ldc, init);
      else tile<8, 1>(wr, ldw, xp, w, depth, cr, ldc, init);
    }
  }
}

constexpr GemmKernels kZmmGemm = {widen, widen_add, to_bf16, bf16_rows, from_bf16_t, panel};

}  // namespace
}  // namespace wzr_cpu
