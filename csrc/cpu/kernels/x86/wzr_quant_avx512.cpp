// AVX-512 (F, VL, BW) trellis search: one step over 32 predecessor groups
// per iteration, sixteen-bit costs in 32 lanes.  Compiled for both AVX-512
// tiers (integer costs need nothing from the FP16 extension; Note [Per-tier
// compilation]).  The integer operations are
// exactly those of the scalar step (quant_step_scalar), so every result is
// the same bit for bit.
#include <immintrin.h>

#include "wzr_quant_cpu.h"
#include "wzr_quant_pass.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

inline uint16_t hmin_epu16(__m512i v) {
  const __m256i a = _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  const __m128i b = _mm_min_epu16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  return uint16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(b)) & 0xFFFF);
}

template <int R>
uint16_t step_r(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int a_lo, int a_hi, uint32_t h_lo,
                uint32_t h_cnt, uint16_t mu, int16_t tq, bool first) {
  constexpr int sh = 16 - R;
  constexpr int NB = 1 << R;
  constexpr uint32_t W = (uint32_t(1) << sh) / 32;
  const __m512i tqv = _mm512_set1_epi16(tq);
  const __m512i muv = _mm512_set1_epi16(short(mu));
  __m512i runmin = _mm512_set1_epi16(-1);
  // Lane i of successor vector j takes group j * (32 >> R) + (i >> R).
  alignas(64) uint16_t perm0[32];
  for (int i = 0; i < 32; ++i) perm0[i] = uint16_t(i >> R);
  const __m512i perm_base = _mm512_load_si512(perm0);
  for (uint32_t h0 = h_lo; h0 < h_lo + h_cnt; h0 += 32) {
    __m512i M = _mm512_setzero_si512();
    if (!first) {
      __m512i best = _mm512_loadu_si512(C + h0 + (uint32_t(a_lo) << sh));
      __m512i idx = _mm512_set1_epi16(short(a_lo));
      for (int a = a_lo + 1; a < a_hi; ++a) {
        const __m512i v = _mm512_loadu_si512(C + h0 + (uint32_t(a) << sh));
        const __mmask32 lt = _mm512_cmplt_epu16_mask(v, best);
        best = _mm512_min_epu16(best, v);
        idx = _mm512_mask_mov_epi16(idx, lt, _mm512_set1_epi16(short(a)));
      }
      for (int r = 0; r < R; ++r)
        bp[r * W + (h0 >> 5)] =
            uint32_t(_mm512_test_epi16_mask(idx, _mm512_set1_epi16(short(1 << r))));
      M = _mm512_sub_epi16(best, muv);
    }
    for (int j = 0; j < NB; ++j) {
      const uint32_t s0 = (h0 << R) + 32 * uint32_t(j);
      const __m512i e = _mm512_permutexvar_epi16(
          _mm512_add_epi16(perm_base, _mm512_set1_epi16(short(j * (32 >> R)))), M);
      const __m512i L = _mm512_loadu_si512(g_lutq13 + s0);
      __m512i d = _mm512_subs_epi16(L, tqv);
      for (int i = 1; i < R; ++i) d = _mm512_adds_epi16(d, d);
      const __m512i c = _mm512_adds_epu16(e, _mm512_mulhi_epi16(d, d));
      _mm512_storeu_si512(Cn + s0, c);
      runmin = _mm512_min_epu16(runmin, c);
    }
  }
  return hmin_epu16(runmin);
}

// Lane-wise minimum of v[0..2^R) (R = 1 or 2) and the bits of the first
// index reaching it, as one mask per bit: a tournament of pairs, the left
// one winning ties, so the first index wins overall.
template <int R>
inline __m512i min_arg(const __m512i* v, __mmask32* bits) {
  const __mmask32 lt01 = _mm512_cmplt_epu16_mask(v[1], v[0]);
  const __m512i m01 = _mm512_min_epu16(v[0], v[1]);
  if constexpr (R == 1) {
    bits[0] = lt01;
    return m01;
  } else {
    const __mmask32 lt23 = _mm512_cmplt_epu16_mask(v[3], v[2]);
    const __m512i m23 = _mm512_min_epu16(v[2], v[3]);
    const __mmask32 hi = _mm512_cmplt_epu16_mask(m23, m01);
    bits[0] = _kor_mask32(_kandn_mask32(hi, lt01), _kand_mask32(hi, lt23));
    bits[1] = hi;
    return _mm512_min_epu16(m01, m23);
  }
}

// Two full-range steps in one sweep (R <= kQuantPairMaxR): C (step t) ->
// Cn (step t + 2), the costs of step t + 1 only in registers.  Write state
// t as a1.a2.m (R, R and 16 - 2R bits): for a fixed m the states a1.a2.m of
// step t, a2.m.b1 of step t + 1 and m.b1.b2 of step t + 2 form a closed
// trellis of 2^(2R) states per step, so a block of 32 consecutive m is
// finished in registers.  For each a2, the minimum over a1 (vector lanes =
// m) gives the group minima of step t + 1, expanded to the successors
// a2.m.b1 (vector j, lane i: m = m0 + j * (32 >> R) + (i >> R), b1 = i % 2^R);
// these lanes are the predecessor groups m.b1 of step t + 2, so the minimum
// over a2 is lane-wise, and expanding it once more gives 2^R stored vectors
// of step t + 2 per j.  The operations on every value are those of two
// quant_step_scalar calls (mu, then 0), in the same order; the minimum
// returned is that of step t + 1 (the minimum of its group minima).
template <int R>
uint16_t step2_r(const uint16_t* C, uint16_t* Cn, uint32_t* bp1, uint32_t* bp2, uint16_t mu,
                 int16_t tq1, int16_t tq2) {
  constexpr int sh = 16 - R;
  constexpr int sm = 16 - 2 * R;
  constexpr int NB = 1 << R;
  constexpr uint32_t W = (uint32_t(1) << sh) / 32;
  const __m512i tq1v = _mm512_set1_epi16(tq1);
  const __m512i tq2v = _mm512_set1_epi16(tq2);
  const __m512i muv = _mm512_set1_epi16(short(mu));
  __m512i runmin = _mm512_set1_epi16(-1);
  __m512i perm[NB];
  for (int j = 0; j < NB; ++j) {
    alignas(64) uint16_t p[32];
    for (int i = 0; i < 32; ++i) p[i] = uint16_t(j * (32 >> R) + (i >> R));
    perm[j] = _mm512_load_si512(p);
  }
  for (uint32_t m0 = 0; m0 < (uint32_t(1) << sm); m0 += 32) {
    __m512i M1[NB];
    for (int a2 = 0; a2 < NB; ++a2) {
      const uint16_t* src = C + (uint32_t(a2) << sm) + m0;
      __m512i v[NB];
      for (int a = 0; a < NB; ++a) v[a] = _mm512_loadu_si512(src + (uint32_t(a) << sh));
      __mmask32 bits[R];
      const __m512i best = min_arg<R>(v, bits);
      const uint32_t w = ((uint32_t(a2) << sm) + m0) >> 5;
      for (int r = 0; r < R; ++r) bp1[r * W + w] = uint32_t(bits[r]);
      M1[a2] = _mm512_sub_epi16(best, muv);
    }
    for (int j = 0; j < NB; ++j) {
      __m512i c[NB];
      for (int a2 = 0; a2 < NB; ++a2) {
        const __m512i L = _mm512_loadu_si512(g_lutq13 + (uint32_t(a2) << sh) + (m0 << R) + 32 * j);
        __m512i d = _mm512_subs_epi16(L, tq1v);
        for (int i = 1; i < R; ++i) d = _mm512_adds_epi16(d, d);
        c[a2] =
            _mm512_adds_epu16(_mm512_permutexvar_epi16(perm[j], M1[a2]), _mm512_mulhi_epi16(d, d));
      }
      __mmask32 bits[R];
      const __m512i best = min_arg<R>(c, bits);
      runmin = _mm512_min_epu16(runmin, best);
      const uint32_t h0 = (m0 << R) + 32 * uint32_t(j);
      for (int r = 0; r < R; ++r) bp2[r * W + (h0 >> 5)] = uint32_t(bits[r]);
      for (int jj = 0; jj < NB; ++jj) {
        const uint32_t s0 = (h0 << R) + 32 * uint32_t(jj);
        const __m512i L = _mm512_loadu_si512(g_lutq13 + s0);
        __m512i d = _mm512_subs_epi16(L, tq2v);
        for (int i = 1; i < R; ++i) d = _mm512_adds_epi16(d, d);
        const __m512i out =
            _mm512_adds_epu16(_mm512_permutexvar_epi16(perm[jj], best), _mm512_mulhi_epi16(d, d));
        _mm512_storeu_si512(Cn + s0, out);
      }
    }
  }
  return hmin_epu16(runmin);
}

struct StepsAvx512 {
  template <int R>
  static uint16_t one(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int a_lo, int a_hi,
                      uint32_t h_lo, uint32_t h_cnt, uint16_t mu, int16_t tq, bool first) {
    return step_r<R>(C, Cn, bp, a_lo, a_hi, h_lo, h_cnt, mu, tq, first);
  }
  template <int R>
  static uint16_t two(const uint16_t* C, uint16_t* Cn, uint32_t* bp1, uint32_t* bp2, uint16_t mu,
                      int16_t tq1, int16_t tq2) {
    return step2_r<R>(C, Cn, bp1, bp2, mu, tq1, tq2);
  }
};

constexpr QuantKernels kQuantAvx512 = quant_vector_kernels<StepsAvx512>();

}  // namespace

const QuantKernels* WZR_CPU_ACCESSOR(quant)() { return &kQuantAvx512; }

}  // namespace wzr_cpu
