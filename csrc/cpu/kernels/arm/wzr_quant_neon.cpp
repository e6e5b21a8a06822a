// Trellis search of the ARM tiers, compiled once for each of them (Note
// [Per-tier compilation]; ARMv8.0 integer instructions only, so both give
// the same code): one step over 32 predecessor groups per iteration,
// sixteen-bit costs in 16-lane values of two 128-bit vectors.  The integer
// operations are exactly those of the scalar step (quant_step_scalar), so
// every result is the same bit for bit.
#include <arm_neon.h>

#include "wzr_quant_cpu.h"
#include "wzr_quant_pass.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

// Sixteen 16-bit lanes (lanes 0..7 in lo, 8..15 in hi).
struct U16 {
  uint16x8_t lo, hi;
};

inline U16 load16(const uint16_t* p) { return {vld1q_u16(p), vld1q_u16(p + 8)}; }
inline void store16(uint16_t* p, U16 v) {
  vst1q_u16(p, v.lo);
  vst1q_u16(p + 8, v.hi);
}
inline U16 dup16(uint16_t x) { return {vdupq_n_u16(x), vdupq_n_u16(x)}; }
inline U16 min16(U16 a, U16 b) { return {vminq_u16(a.lo, b.lo), vminq_u16(a.hi, b.hi)}; }
inline U16 eq16(U16 a, U16 b) { return {vceqq_u16(a.lo, b.lo), vceqq_u16(a.hi, b.hi)}; }
// Lanes of a where mask is set, of b elsewhere.
inline U16 select16(U16 mask, U16 a, U16 b) {
  return {vbslq_u16(mask.lo, a.lo, b.lo), vbslq_u16(mask.hi, a.hi, b.hi)};
}
inline U16 sub16(U16 a, U16 b) { return {vsubq_u16(a.lo, b.lo), vsubq_u16(a.hi, b.hi)}; }
inline U16 adds16(U16 a, U16 b) { return {vqaddq_u16(a.lo, b.lo), vqaddq_u16(a.hi, b.hi)}; }
inline uint16_t hmin16(U16 v) { return vminvq_u16(vminq_u16(v.lo, v.hi)); }

// (d * d) >> 16 of signed lanes (0 .. 16384): the high halves of the
// widened squares.
inline uint16x8_t square_hi(int16x8_t d) {
  const int32x4_t lo = vmull_s16(vget_low_s16(d), vget_low_s16(d));
  const int32x4_t hi = vmull_high_s16(d, d);
  return vreinterpretq_u16_s16(vuzp2q_s16(vreinterpretq_s16_s32(lo), vreinterpretq_s16_s32(hi)));
}

// Step errors of the 16 states at lp against target tqv at rate R.
template <int R>
inline U16 err16(const uint16_t* lp, int16x8_t tqv) {
  const int16_t* p = reinterpret_cast<const int16_t*>(lp);
  int16x8_t d0 = vqsubq_s16(vld1q_s16(p), tqv);
  int16x8_t d1 = vqsubq_s16(vld1q_s16(p + 8), tqv);
  for (int i = 1; i < R; ++i) {
    d0 = vqaddq_s16(d0, d0);
    d1 = vqaddq_s16(d1, d1);
  }
  return {square_hi(d0), square_hi(d1)};
}

// The 16 successor lanes of the groups at mp: lane i takes group i >> R.
// Reads 8 values at mp (R <= 2) or 2 (R >= 3).
template <int R>
inline U16 expand16(const uint16_t* mp) {
  if constexpr (R == 1) {
    const uint16x8_t m = vld1q_u16(mp);
    return {vzip1q_u16(m, m), vzip2q_u16(m, m)};
  } else if constexpr (R == 2) {
    const uint16x8_t m = vld1q_u16(mp);
    const uint16x8_t z = vzip1q_u16(m, m);
    return {vzip1q_u16(z, z), vzip2q_u16(z, z)};
  } else if constexpr (R == 3) {
    return {vld1q_dup_u16(mp), vld1q_dup_u16(mp + 1)};
  } else {
    const uint16x8_t m = vld1q_dup_u16(mp);
    return {m, m};
  }
}

// One 32-bit word from the masks of 32 lanes (all ones or zero; a, b in
// lane order): bit i set where lane i's mask is.  Narrowed to bytes, each
// byte weighted by its bit, then summed in pairs three times.
inline uint32_t mask_bits32(U16 a, U16 b) {
  static const uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t w = vld1q_u8(kWeights);
  const uint8x16_t b0 = vandq_u8(vcombine_u8(vmovn_u16(a.lo), vmovn_u16(a.hi)), w);
  const uint8x16_t b1 = vandq_u8(vcombine_u8(vmovn_u16(b.lo), vmovn_u16(b.hi)), w);
  uint8x16_t s = vpaddq_u8(b0, b1);
  s = vpaddq_u8(s, s);
  s = vpaddq_u8(s, s);
  return vgetq_lane_u32(vreinterpretq_u32_u8(s), 0);
}

// Lanes of idx with bit r set, as a mask.
inline U16 bit_mask(U16 idx, int r) {
  const uint16x8_t b = vdupq_n_u16(uint16_t(1u << r));
  return {vtstq_u16(idx.lo, b), vtstq_u16(idx.hi, b)};
}

// Minimum over rows [a_lo, a_hi) of 16 groups and the first row reaching it.
inline U16 row_min(const uint16_t* src, int sh, int a_lo, int a_hi, U16& idx) {
  U16 best = load16(src + (uint32_t(a_lo) << sh));
  idx = dup16(uint16_t(a_lo));
  for (int a = a_lo + 1; a < a_hi; ++a) {
    const U16 v = load16(src + (uint32_t(a) << sh));
    const U16 nb = min16(best, v);
    // Where the row is not smaller the minimum is unchanged: keep the index.
    idx = select16(eq16(nb, best), idx, dup16(uint16_t(a)));
    best = nb;
  }
  return best;
}

// Groups per chunk: their minima are written in one loop and expanded in a
// second.
constexpr uint32_t kChunk = 256;

template <int R>
uint16_t step_r(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int a_lo, int a_hi, uint32_t h_lo,
                uint32_t h_cnt, uint16_t mu, int16_t tq, bool first) {
  constexpr int sh = 16 - R;
  constexpr int NV = 1 << R;  // successor values of 16 states per 16 groups
  constexpr uint32_t W = (uint32_t(1) << sh) / 32;
  const int16x8_t tqv = vdupq_n_s16(tq);
  const U16 muv = dup16(mu);
  U16 runmin = dup16(0xFFFF);
  const uint16_t* lut = reinterpret_cast<const uint16_t*>(g_lutq13);
  // Group minima less mu; spare values so that every 8-value window read
  // below stays inside (the expansion never uses them).
  alignas(16) uint16_t M[kChunk + 16] = {};
  const uint32_t h_end = h_lo + h_cnt;
  for (uint32_t c0 = h_lo; c0 < h_end; c0 += kChunk) {
    const uint32_t c1 = c0 + kChunk < h_end ? c0 + kChunk : h_end;
    if (!first) {
      for (uint32_t h0 = c0; h0 < c1; h0 += 32) {
        U16 idx0, idx1;
        const U16 b0 = row_min(C + h0, sh, a_lo, a_hi, idx0);
        const U16 b1 = row_min(C + h0 + 16, sh, a_lo, a_hi, idx1);
        for (int r = 0; r < R; ++r)
          bp[r * W + (h0 >> 5)] = mask_bits32(bit_mask(idx0, r), bit_mask(idx1, r));
        store16(M + (h0 - c0), sub16(b0, muv));
        store16(M + (h0 - c0) + 16, sub16(b1, muv));
      }
    }
    for (uint32_t h0 = c0; h0 < c1; h0 += 16) {
      const uint16_t* mp = M + (h0 - c0);
      for (int j = 0; j < NV; ++j) {
        const uint32_t s0 = (h0 << R) + 16 * uint32_t(j);
        const U16 c = adds16(expand16<R>(mp + ((16 * j) >> R)), err16<R>(lut + s0, tqv));
        store16(Cn + s0, c);
        runmin = min16(runmin, c);
      }
    }
  }
  return hmin16(runmin);
}

// Lane-wise minimum of v[0..2^R) (R = 1 or 2) and the bits of the first
// index reaching it, inverted: lane of nbits[r] all ones where bit r is 0.
// A tournament of pairs, the left one winning ties.
template <int R>
inline U16 min_arg_inv(const U16* v, U16* nbits) {
  const U16 m01 = min16(v[0], v[1]);
  const U16 e01 = eq16(m01, v[0]);
  if constexpr (R == 1) {
    nbits[0] = e01;
    return m01;
  } else {
    const U16 m23 = min16(v[2], v[3]);
    const U16 e23 = eq16(m23, v[2]);
    const U16 best = min16(m01, m23);
    const U16 lo = eq16(best, m01);
    nbits[0] = select16(lo, e01, e23);
    nbits[1] = lo;
    return best;
  }
}

// Two full-range steps in one sweep (R <= kQuantPairMaxR), in the order of
// the x86 tiers' paired sweep: for each block of 32 values m of the middle
// state bits, the group minima of step t + 1 for every top part a2 (into a
// small buffer), then the successors of those groups as step t + 2's
// groups, whose minima give step t + 2's costs directly.
template <int R>
uint16_t step2_r(const uint16_t* C, uint16_t* Cn, uint32_t* bp1, uint32_t* bp2, uint16_t mu,
                 int16_t tq1, int16_t tq2) {
  constexpr int sh = 16 - R;
  constexpr int sm = 16 - 2 * R;
  constexpr int NB = 1 << R;
  constexpr int NV = 2 * NB;   // values of 16 successors per 32 groups
  constexpr int GV = 16 >> R;  // groups per successor value
  constexpr uint32_t W = (uint32_t(1) << sh) / 32;
  const int16x8_t tq1v = vdupq_n_s16(tq1);
  const int16x8_t tq2v = vdupq_n_s16(tq2);
  const U16 muv = dup16(mu);
  U16 runmin = dup16(0xFFFF);
  const uint16_t* lut = reinterpret_cast<const uint16_t*>(g_lutq13);
  // Group minima less mu of step t + 1 (per a2) and of step t + 2; spare
  // values keep every 8-value window read inside.
  alignas(16) uint16_t M1[NB][32 + 16] = {};
  alignas(16) uint16_t M2[32 + 16] = {};
  for (uint32_t m0 = 0; m0 < (uint32_t(1) << sm); m0 += 32) {
    for (int a2 = 0; a2 < NB; ++a2) {
      const uint16_t* src = C + (uint32_t(a2) << sm) + m0;
      U16 nb[2][R];
      for (int half = 0; half < 2; ++half) {
        U16 v[NB];
        for (int a = 0; a < NB; ++a) v[a] = load16(src + (uint32_t(a) << sh) + 16 * half);
        const U16 best = min_arg_inv<R>(v, nb[half]);
        store16(M1[a2] + 16 * half, sub16(best, muv));
      }
      const uint32_t w = ((uint32_t(a2) << sm) + m0) >> 5;
      for (int r = 0; r < R; ++r) bp1[r * W + w] = ~mask_bits32(nb[0][r], nb[1][r]);
    }
    for (int q = 0; q < NV / 2; ++q) {
      // Groups h' = (m0 << R) + 32q + 0..31 of step t + 2.
      U16 nb[2][R];
      for (int half = 0; half < 2; ++half) {
        const int j = 2 * q + half;
        U16 c[NB];
        for (int a2 = 0; a2 < NB; ++a2)
          c[a2] = adds16(expand16<R>(M1[a2] + GV * j),
                         err16<R>(lut + (uint32_t(a2) << sh) + (m0 << R) + 16 * uint32_t(j), tq1v));
        const U16 best = min_arg_inv<R>(c, nb[half]);
        runmin = min16(runmin, best);
        store16(M2 + 16 * half, best);
      }
      const uint32_t h0 = (m0 << R) + 32 * uint32_t(q);
      for (int r = 0; r < R; ++r) bp2[r * W + (h0 >> 5)] = ~mask_bits32(nb[0][r], nb[1][r]);
      for (int jj = 0; jj < NV; ++jj) {
        const uint32_t s0 = (h0 << R) + 16 * uint32_t(jj);
        store16(Cn + s0, adds16(expand16<R>(M2 + GV * jj), err16<R>(lut + s0, tq2v)));
      }
    }
  }
  return hmin16(runmin);
}

struct StepsNeon {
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

constexpr QuantKernels kQuantNeon = quant_vector_kernels<StepsNeon>();

}  // namespace

// neon_quant(), neonfp16_quant().
const QuantKernels* WZR_CPU_ACCESSOR(quant)() { return &kQuantNeon; }

}  // namespace wzr_cpu
