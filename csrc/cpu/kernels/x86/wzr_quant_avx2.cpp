// AVX2 trellis search: one step over 32 predecessor groups per iteration
// (two 16-lane halves), sixteen-bit costs.  The integer operations are
// exactly those of the scalar step (quant_step_scalar), so every result is
// the same bit for bit.
#include <immintrin.h>

#include "wzr_quant_cpu.h"
#include "wzr_quant_pass.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

inline uint16_t hmin_epu16(__m256i v) {
  const __m128i b = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return uint16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(b)) & 0xFFFF);
}

inline __m256i load16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Minimum over rows [a_lo, a_hi) of 16 groups and the first row reaching it.
inline __m256i row_min(const uint16_t* src, int sh, int a_lo, int a_hi, __m256i& idx) {
  __m256i best = load16(src + (uint32_t(a_lo) << sh));
  idx = _mm256_set1_epi16(short(a_lo));
  for (int a = a_lo + 1; a < a_hi; ++a) {
    const __m256i v = load16(src + (uint32_t(a) << sh));
    const __m256i nb = _mm256_min_epu16(best, v);
    // Where the row is not smaller the minimum is unchanged: keep the index.
    const __m256i keep = _mm256_cmpeq_epi16(nb, best);
    idx = _mm256_blendv_epi8(_mm256_set1_epi16(short(a)), idx, keep);
    best = nb;
  }
  return best;
}

// Byte pattern of the expansion: word i of a successor vector takes word
// i >> R of 16 bytes broadcast to both 128-bit lanes.
template <int R>
inline __m256i expand_pattern() {
  alignas(32) uint8_t pat[32];
  for (int p = 0; p < 32; ++p) {
    const int i = 8 * (p >> 4) + ((p & 15) >> 1);
    pat[p] = uint8_t(2 * (i >> R) + (p & 1));
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(pat));
}

// Groups per chunk: their minima are written in one loop and expanded in a
// second, so that no load waits on a store still in flight.
constexpr uint32_t kChunk = 256;

template <int R>
uint16_t step_r(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int a_lo, int a_hi, uint32_t h_lo,
                uint32_t h_cnt, uint16_t mu, int16_t tq, bool first) {
  constexpr int sh = 16 - R;
  constexpr int NV = 1 << R;  // successor vectors of 16 states per 16 groups
  constexpr uint32_t W = (uint32_t(1) << sh) / 32;
  const __m256i tqv = _mm256_set1_epi16(tq);
  const __m256i muv = _mm256_set1_epi16(short(mu));
  __m256i runmin = _mm256_set1_epi16(-1);
  const __m256i patv = expand_pattern<R>();
  // Group minima less mu; 8 spare values so that every 16-byte window read
  // below stays inside (the pattern never selects them).
  alignas(32) uint16_t M[kChunk + 8] = {};
  const uint32_t h_end = h_lo + h_cnt;
  for (uint32_t c0 = h_lo; c0 < h_end; c0 += kChunk) {
    const uint32_t c1 = c0 + kChunk < h_end ? c0 + kChunk : h_end;
    if (!first) {
      for (uint32_t h0 = c0; h0 < c1; h0 += 32) {
        __m256i idx0, idx1;
        const __m256i b0 = row_min(C + h0, sh, a_lo, a_hi, idx0);
        const __m256i b1 = row_min(C + h0 + 16, sh, a_lo, a_hi, idx1);
        for (int r = 0; r < R; ++r) {
          // Bit r to the sign, packed to bytes; the pack interleaves lanes,
          // the permutation restores group order.
          const __m256i p =
              _mm256_packs_epi16(_mm256_slli_epi16(idx0, 15 - r), _mm256_slli_epi16(idx1, 15 - r));
          bp[r * W + (h0 >> 5)] = uint32_t(_mm256_movemask_epi8(_mm256_permute4x64_epi64(p, 0xD8)));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(M + (h0 - c0)), _mm256_sub_epi16(b0, muv));
        _mm256_store_si256(reinterpret_cast<__m256i*>(M + (h0 - c0) + 16),
                           _mm256_sub_epi16(b1, muv));
      }
    }
    for (uint32_t h0 = c0; h0 < c1; h0 += 16) {
      const uint16_t* mp = M + (h0 - c0);
      for (int j = 0; j < NV; ++j) {
        const uint32_t s0 = (h0 << R) + 16 * uint32_t(j);
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mp + ((16 * j) >> R)));
        const __m256i e = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(w), patv);
        __m256i d =
            _mm256_subs_epi16(load16(reinterpret_cast<const uint16_t*>(g_lutq13) + s0), tqv);
        for (int i = 1; i < R; ++i) d = _mm256_adds_epi16(d, d);
        const __m256i c = _mm256_adds_epu16(e, _mm256_mulhi_epi16(d, d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Cn + s0), c);
        runmin = _mm256_min_epu16(runmin, c);
      }
    }
  }
  return hmin_epu16(runmin);
}

// Lane-wise minimum of v[0..2^R) (R = 1 or 2) and the bits of the first
// index reaching it, inverted: lane of nbits[r] all ones where bit r is 0.
// A tournament of pairs, the left one winning ties.
template <int R>
inline __m256i min_arg_inv(const __m256i* v, __m256i* nbits) {
  const __m256i m01 = _mm256_min_epu16(v[0], v[1]);
  const __m256i e01 = _mm256_cmpeq_epi16(m01, v[0]);
  if constexpr (R == 1) {
    nbits[0] = e01;
    return m01;
  } else {
    const __m256i m23 = _mm256_min_epu16(v[2], v[3]);
    const __m256i e23 = _mm256_cmpeq_epi16(m23, v[2]);
    const __m256i best = _mm256_min_epu16(m01, m23);
    const __m256i lo = _mm256_cmpeq_epi16(best, m01);
    nbits[0] = _mm256_blendv_epi8(e23, e01, lo);
    nbits[1] = lo;
    return best;
  }
}

// One 32-bit back-pointer word from the inverted bits of 32 groups (two
// vectors of 16, in group order).
inline uint32_t bp_word(__m256i nb0, __m256i nb1) {
  const __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi16(nb0, nb1), 0xD8);
  return ~uint32_t(_mm256_movemask_epi8(p));
}

// Two full-range steps in one sweep (R <= kQuantPairMaxR), as
// step2_r of the AVX-512 tier (see there for the order of the states):
// blocks of 32 m, vectors of 16 lanes; group minima go through a small
// buffer from which each successor vector is expanded with one shuffle.
template <int R>
uint16_t step2_r(const uint16_t* C, uint16_t* Cn, uint32_t* bp1, uint32_t* bp2, uint16_t mu,
                 int16_t tq1, int16_t tq2) {
  constexpr int sh = 16 - R;
  constexpr int sm = 16 - 2 * R;
  constexpr int NB = 1 << R;
  constexpr int NV = 2 * NB;   // vectors of 16 successors per 32 groups
  constexpr int GV = 16 >> R;  // groups per successor vector
  constexpr uint32_t W = (uint32_t(1) << sh) / 32;
  const __m256i tq1v = _mm256_set1_epi16(tq1);
  const __m256i tq2v = _mm256_set1_epi16(tq2);
  const __m256i muv = _mm256_set1_epi16(short(mu));
  __m256i runmin = _mm256_set1_epi16(-1);
  const __m256i patv = expand_pattern<R>();
  const auto expand = [&](const uint16_t* mp) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mp));
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(w), patv);
  };
  const auto err = [](const uint16_t* lp, __m256i tqv) {
    __m256i d = _mm256_subs_epi16(load16(lp), tqv);
    for (int i = 1; i < R; ++i) d = _mm256_adds_epi16(d, d);
    return _mm256_mulhi_epi16(d, d);
  };
  const uint16_t* lut = reinterpret_cast<const uint16_t*>(g_lutq13);
  // Group minima less mu of step t + 1 (per a2) and of step t + 2; spare
  // values keep every 16-byte window read inside (and the rows aligned).
  alignas(32) uint16_t M1[NB][32 + 16] = {};
  alignas(32) uint16_t M2[32 + 16] = {};
  for (uint32_t m0 = 0; m0 < (uint32_t(1) << sm); m0 += 32) {
    for (int a2 = 0; a2 < NB; ++a2) {
      const uint16_t* src = C + (uint32_t(a2) << sm) + m0;
      __m256i nb[2][R];
      for (int half = 0; half < 2; ++half) {
        __m256i v[NB];
        for (int a = 0; a < NB; ++a) v[a] = load16(src + (uint32_t(a) << sh) + 16 * half);
        const __m256i best = min_arg_inv<R>(v, nb[half]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(M1[a2] + 16 * half),
                           _mm256_sub_epi16(best, muv));
      }
      const uint32_t w = ((uint32_t(a2) << sm) + m0) >> 5;
      for (int r = 0; r < R; ++r) bp1[r * W + w] = bp_word(nb[0][r], nb[1][r]);
    }
    for (int q = 0; q < NV / 2; ++q) {
      // Groups h' = (m0 << R) + 32q + 0..31 of step t + 2.
      __m256i nb[2][R];
      for (int half = 0; half < 2; ++half) {
        const int j = 2 * q + half;
        __m256i c[NB];
        for (int a2 = 0; a2 < NB; ++a2)
          c[a2] = _mm256_adds_epu16(
              expand(M1[a2] + GV * j),
              err(lut + (uint32_t(a2) << sh) + (m0 << R) + 16 * uint32_t(j), tq1v));
        const __m256i best = min_arg_inv<R>(c, nb[half]);
        runmin = _mm256_min_epu16(runmin, best);
        _mm256_store_si256(reinterpret_cast<__m256i*>(M2 + 16 * half), best);
      }
      const uint32_t h0 = (m0 << R) + 32 * uint32_t(q);
      for (int r = 0; r < R; ++r) bp2[r * W + (h0 >> 5)] = bp_word(nb[0][r], nb[1][r]);
      for (int jj = 0; jj < NV; ++jj) {
        const uint32_t s0 = (h0 << R) + 16 * uint32_t(jj);
        const __m256i out = _mm256_adds_epu16(expand(M2 + GV * jj), err(lut + s0, tq2v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Cn + s0), out);
      }
    }
  }
  return hmin_epu16(runmin);
}

struct StepsAvx2 {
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

constexpr QuantKernels kQuantAvx2 = quant_vector_kernels<StepsAvx2>();

}  // namespace

const QuantKernels* avx2_quant() { return &kQuantAvx2; }

}  // namespace wzr_cpu
