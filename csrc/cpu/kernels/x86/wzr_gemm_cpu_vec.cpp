// Decode-GEMM kernels of the x86 vector tiers, compiled once for each of
// them (Note [Per-tier compilation]): with 256-bit vectors for AVX2 (AVX2,
// FMA, F16C), with 512-bit vectors for the two AVX-512 tiers (AVX-512 F, VL,
// BW, FMA and F16C only).  The element-wise helpers and the micro-tile are
// one template over the width trait GemmVec, chosen by the compilation's
// instruction set; the 512-bit compilations add the entries that only pay
// with 32 registers and opmasks (the two-stage-free bfloat16 rounding in
// 16-bit lanes, the transposed widening, the prefetching panel).  Everything
// but the accessor has internal linkage (Note [Instruction-set isolation]).
// Note [Decode-GEMM summation order] in wzr_gemm_cpu.h defines the results.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "wzr_gemm_cpu.h"
#if defined(__AVX512F__)
#include "x86/wzr_bf16_zmm.h"
#endif

namespace wzr_cpu {
namespace {

#if defined(__AVX512F__)

struct GemmVec {
  using V = __m512;
  using I = __m512i;
  static constexpr int kLanes = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V bcast(const float* p) { return _mm512_set1_ps(*p); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  // kLanes binary16 values at p, widened (exact).
  static V widen(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)p));
  }
  // kLanes bfloat16 bits (rounded to nearest even) in the low halves of the
  // 32-bit lanes of f.
  static I bf16_bits(V f) {
    const I u = _mm512_castps_si512(f);
    const I odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    return _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), odd),
                             16);
  }
  // Two vectors of bf16_bits to 2 * kLanes bfloat16 at dst, in order
  // (packus works within 128-bit lanes; the 64-bit permute restores it).
  static void store_bf16_pair(uint16_t* dst, I q0, I q1) {
    const I order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    _mm512_storeu_si512(dst, _mm512_permutexvar_epi64(order, _mm512_packus_epi32(q0, q1)));
  }
  // bf16_of of the 16 floats at src to dst.
  static void to_bf16_16(const float* src, uint16_t* dst) {
    const V f = _mm512_loadu_ps(src);
    // NaN lanes: the top half of their bits, made quiet.
    const I r = _mm512_mask_or_epi32(bf16_bits(f), _mm512_cmp_ps_mask(f, f, _CMP_UNORD_Q),
                                     _mm512_srli_epi32(_mm512_castps_si512(f), 16),
                                     _mm512_set1_epi32(0x40));
    _mm256_storeu_si256((__m256i*)dst, _mm512_cvtepi32_epi16(r));
  }
};

#else

struct GemmVec {
  using V = __m256;
  using I = __m256i;
  static constexpr int kLanes = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V widen(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p)); }
  static I bf16_bits(V f) {
    const I u = _mm256_castps_si256(f);
    const I odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), odd),
                             16);
  }
  static void store_bf16_pair(uint16_t* dst, I q0, I q1) {
    _mm256_storeu_si256((__m256i*)dst, _mm256_permute4x64_epi64(_mm256_packus_epi32(q0, q1), 0xD8));
  }
  static void to_bf16_16(const float* src, uint16_t* dst) {
    const I quiet = _mm256_set1_epi32(0x40);
    I r[2];
    for (int h = 0; h < 2; ++h) {
      const V f = _mm256_loadu_ps(src + 8 * h);
      // NaN lanes: the top half of their bits, made quiet.
      const I nan_bits = _mm256_or_si256(_mm256_srli_epi32(_mm256_castps_si256(f), 16), quiet);
      r[h] = _mm256_blendv_epi8(bf16_bits(f), nan_bits,
                                _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
    }
    store_bf16_pair(dst, r[0], r[1]);
  }
};

#endif

using V = GemmVec::V;
using I = GemmVec::I;
constexpr int kLanes = GemmVec::kLanes;

void widen(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) GemmVec::store(dst + i, GemmVec::widen(src + i));
  for (; i < n; ++i) dst[i] = half_to_float(src[i]);
}

void widen_add(const uint16_t* src, float scale, float* dst, int64_t n) {
  const V s = GemmVec::set1(scale);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    GemmVec::store(dst + i,
                   GemmVec::add(GemmVec::load(dst + i), GemmVec::mul(s, GemmVec::widen(src + i))));
  for (; i < n; ++i) {
    const float p = scale * half_to_float(src[i]);
    dst[i] = dst[i] + p;
  }
}

void to_bf16(const float* src, uint16_t* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) GemmVec::to_bf16_16(src + i, dst + i);
  for (; i < n; ++i) dst[i] = bf16_of(src[i]);
}

// 2 * kLanes weights a step: each rounded in float (one stage: the widened
// half; two stages: the sum as widen_add computes it), two roundings packed
// into one store.
template <bool kTwo>
void bf16_rows_float(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
                     uint16_t* dst, int64_t ldd) {
  const V s = GemmVec::set1(scale);
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* a = h1 + r * d;
    const uint16_t* b = h2 + (kTwo ? r * d : 0);
    uint16_t* o = dst + r * ldd;
    int64_t i = 0;
    for (; i + 2 * kLanes <= d; i += 2 * kLanes) {
      I q[2];
      for (int h = 0; h < 2; ++h) {
        V w = GemmVec::widen(a + i + kLanes * h);
        if (kTwo) w = GemmVec::add(w, GemmVec::mul(s, GemmVec::widen(b + i + kLanes * h)));
        q[h] = GemmVec::bf16_bits(w);
      }
      GemmVec::store_bf16_pair(o + i, q[0], q[1]);
    }
    for (; i < d; ++i) o[i] = bf16_weight(a[i], kTwo ? b + i : nullptr, scale);
  }
}

#if defined(__AVX512F__)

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

#endif

void bf16_rows(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
               uint16_t* dst, int64_t ldd) {
  if (h2 != nullptr) bf16_rows_float<true>(h1, h2, scale, rows, d, dst, ldd);
#if defined(__AVX512F__)
  else bf16_rows_one(h1, rows, d, dst, ldd);
#else
  else bf16_rows_float<false>(h1, h2, scale, rows, d, dst, ldd);
#endif
}

// One micro-tile: MR rows of W by kLanes*NV batch columns, all its
// accumulators in registers (with 512-bit vectors 24 of the 32 zmm at most,
// at least 16 so that the fused multiply-add latency stays hidden; with
// 256-bit vectors 4 x 2 of the 16 ymm).  Each depth step loads NV vectors of
// XT and broadcasts one W value per row.  kLdw, when not 0, is ldw known at
// compile time (the slice depth, the usual case): the rows are then
// addressed as constant offsets from one pointer instead of MR pointers,
// which with MR = 16 do not fit in the general registers and cost a
// register move on a multiply-add port each.
template <int MR, int NV, int64_t kLdw = 0>
inline void tile(const float* W, int64_t ldw_, const float* XT, int64_t ldx, int64_t depth,
                 float* C, int64_t ldc, bool init) {
  const int64_t ldw = kLdw != 0 ? kLdw : ldw_;
  V acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v)
      acc[r][v] = init ? GemmVec::zero() : GemmVec::load(C + r * ldc + kLanes * v);
  for (int64_t t = 0; t < depth; ++t) {
    const float* xt = XT + t * ldx;
    V xv[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) xv[v] = GemmVec::load(xt + kLanes * v);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const V w = GemmVec::bcast(W + r * ldw + t);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = GemmVec::fmadd(w, xv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) GemmVec::store(C + r * ldc + kLanes * v, acc[r][v]);
}

#if defined(__AVX512F__)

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
        v[r] =
            _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(b), 16)), s);
      }
      transpose16(v);
      const __mmask16 kr = __mmask16((1u << h) - 1u);
      for (int64_t c = 0; c < w; ++c) _mm512_mask_storeu_ps(dst + (c0 + c) * ldd + r0, kr, v[c]);
    }
  }
}

// Panels outside, row tiles inside: the depth x 48 block of a panel one
// slice reads (24 KiB) stays in the first-level cache while every row tile
// of the slice passes over it.  Meanwhile the tiles fetch the block the next
// panel (or, after the last one, the first panel of the next depth slice)
// will read into the second-level cache, a few lines each, so that it is
// near when its turn comes (into the first level it would evict the block in
// use).  The fetch may address up to one block past the end of XT's last
// slice; prefetches never fault.
void panel_zmm(const float* W, int64_t ldw, int64_t rows, const float* XT, int64_t panel_stride,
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
      else tile<16, 1>(W + r * ldw, ldw, xp, w, depth, C + r * ldc + j, ldc, init);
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

constexpr GemmKernels kVecGemm = {widen, widen_add, to_bf16, bf16_rows, from_bf16_t, panel_zmm};

#else

// Tiles of 4 rows by 16 batch columns (8 accumulators, 2 loads of XT and 4
// broadcasts per depth step, within the 16 ymm registers), every row tile of
// a 16-column strip before the next strip.  Stores, not conversions, bound
// the transposed widening here, so it is the baseline one.
void panel_ymm(const float* W, int64_t ldw, int64_t rows, const float* XT, int64_t panel_stride,
               int64_t t0, int64_t cols, int64_t depth, float* C, int64_t ldc, bool init) {
  for (int64_t q = 0; q < panel_count(cols); ++q) {
    int64_t j = 0, w = 0;
    panel_span(q, cols, &j, &w);
    const float* xp = XT + q * panel_stride + t0 * w;
    for (int64_t i = 0; i < w; i += 16)
      for (int64_t r = 0; r < rows; r += 4)
        tile<4, 2>(W + r * ldw, ldw, xp + i, w, depth, C + r * ldc + j + i, ldc, init);
  }
}

constexpr GemmKernels kVecGemm = {widen,     widen_add,        to_bf16,
                                  bf16_rows, from_bf16_t_rows, panel_ymm};

#endif

}  // namespace

const GemmKernels* WZR_CPU_ACCESSOR(gemm)() { return &kVecGemm; }

}  // namespace wzr_cpu
