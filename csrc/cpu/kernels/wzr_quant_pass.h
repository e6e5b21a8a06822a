// One trellis pass, shared by every tier: the bookkeeping of which states a
// fixed start allows, the final choice and the traceback.  The per-step work
// is the tier's Step policy:
//
//   static uint16_t Step::run(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int R,
//                             int a_lo, int a_hi, uint32_t h_lo, uint32_t h_cnt,
//                             uint16_t mu, int16_t tq, bool first);
//
// For h in [h_lo, h_lo + h_cnt): M[h] = min over rows a in [a_lo, a_hi) of
// C[h | a << (16-R)], A[h] its first argmin; bit r of A[h] goes to bit
// (h & 31) of word (h >> 5) of plane r of bp (planes of kPlaneWords(R)
// words).  Then for every successor s = h << R | b:
//   Cn[s] = min(M[h] - mu + err(s, tq), 65535),
// and the function returns the minimum of the Cn values it wrote.  With
// first set, M is taken as 0 and mu as 0, C and bp are not touched, and
// the range is every state (h_lo = 0, h_cnt = 2^(16-R)).  h_cnt is a power
// of two and h_lo a multiple of it.
//
// At R <= kQuantPairMaxR the pass takes full-range steps two at a time
// (quant_step_pairs): the second step of a pair subtracts nothing (mu = 0),
// and the step after the pair subtracts the minimum of the pair's first
// step (so the second step's minimum is never needed).
// A tier whose Step sets kFusedPairs provides
//
//   static uint16_t Step::run2(const uint16_t* C, uint16_t* Cn, uint32_t* bp1,
//                              uint32_t* bp2, int R, uint16_t mu, int16_t tq1,
//                              int16_t tq2);
//
// which must write to Cn (and bp1, bp2) exactly what the full-range step
// with mu followed by the full-range step with mu = 0 would write, without
// the intermediate array, and return the first step's minimum; the other
// tiers run the two steps one after the other.
//
// Included by every tier source inside its own namespace (see Note
// [Instruction-set isolation] in wzr_trellis_cpu.h).
#pragma once

#include <cstdint>
#include <utility>

#include "wzr_quant_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
inline namespace WZR_CPU_CAPABILITY {

constexpr size_t kQuantCostBytes = 65536 * sizeof(uint16_t);

// Rates at which full-range steps go in pairs (see wzr_quant_cpu.h, Costs).
constexpr int kQuantPairMaxR = 2;
static inline bool quant_step_pairs(int R) { return R <= kQuantPairMaxR; }

// 32-bit words of one back-pointer plane: one bit per predecessor group h.
static inline uint32_t quant_plane_words(int R) { return (uint32_t(1) << (16 - R)) / 32; }

// Scalar step (the reference; the vector tiers use it for short ranges).
static inline uint16_t quant_step_scalar(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int R,
                                         int a_lo, int a_hi, uint32_t h_lo, uint32_t h_cnt,
                                         uint16_t mu, int16_t tq, bool first) {
  const uint32_t W = quant_plane_words(R);
  const int sh = 16 - R;
  uint32_t mu_new = 65535;
  for (uint32_t h = h_lo; h < h_lo + h_cnt; ++h) {
    uint32_t base = 0;
    if (!first) {
      uint32_t best = C[h | (uint32_t(a_lo) << sh)];
      int arg = a_lo;
      for (int a = a_lo + 1; a < a_hi; ++a) {
        const uint32_t v = C[h | (uint32_t(a) << sh)];
        if (v < best) {
          best = v;
          arg = a;
        }
      }
      for (int r = 0; r < R; ++r) {
        uint32_t& w = bp[r * W + (h >> 5)];
        const uint32_t bit = uint32_t(1) << (h & 31);
        w = ((arg >> r) & 1) ? (w | bit) : (w & ~bit);
      }
      base = best - mu;
    }
    for (uint32_t b = 0; b < (uint32_t(1) << R); ++b) {
      const uint32_t s = (h << R) | b;
      uint32_t c = base + quant_step_error(g_lutq13[s], tq, R);
      c = c > 65535u ? 65535u : c;
      Cn[s] = uint16_t(c);
      mu_new = c < mu_new ? c : mu_new;
    }
  }
  return uint16_t(mu_new);
}

template <class Step>
static inline void quant_pass_impl(const int16_t* tq, int n, int R, int32_t start,
                                   uint32_t end_mask, uint32_t end_value, void* scratch,
                                   uint16_t* path) {
  uint16_t* C = static_cast<uint16_t*>(scratch);
  uint16_t* Cn = C + 65536;
  uint32_t* bp0 = reinterpret_cast<uint32_t*>(Cn + 65536);
  const uint32_t W = quant_plane_words(R);
  const int sh = 16 - R;
  const uint32_t hmask = (uint32_t(1) << sh) - 1;
  const bool pairs = quant_step_pairs(R);

  // Allowed states of the current step: s >> f == c (f free low bits).
  int f;
  uint32_t c;
  uint16_t mu;
  if (start < 0) {
    mu = Step::run(nullptr, C, nullptr, R, 0, 0, 0, uint32_t(1) << sh, 0, tq[0], true);
    f = 16;
    c = 0;
  } else {
    const uint32_t e = quant_step_error(g_lutq13[start], tq[0], R);
    C[start] = uint16_t(e);
    mu = uint16_t(e);
    f = 0;
    c = uint32_t(start);
  }
  for (int k = 1; k < n; ++k) {
    int a_lo, a_hi;
    uint32_t h_lo, h_cnt;
    if (f <= sh) {
      // Every allowed predecessor has the same top R bits.
      a_lo = int(c >> (sh - f));
      a_hi = a_lo + 1;
      h_lo = (c << f) & hmask;
      h_cnt = uint32_t(1) << f;
    } else {
      const int extra = f - sh;
      a_lo = int(c << extra);
      a_hi = int((c + 1) << extra);
      h_lo = 0;
      h_cnt = uint32_t(1) << sh;
    }
    uint32_t* bp = bp0 + size_t(k - 1) * R * W;
    if (f == 16 && pairs && k + 1 < n) {
      // Steps k and k + 1 over every state; the minimum is subtracted once,
      // and the next step subtracts the minimum of step k's costs.
      uint32_t* bp2 = bp + size_t(R) * W;
      if constexpr (Step::kFusedPairs) {
        mu = Step::run2(C, Cn, bp, bp2, R, mu, tq[k], tq[k + 1]);
        std::swap(C, Cn);
      } else {
        mu = Step::run(C, Cn, bp, R, 0, 1 << R, 0, hmask + 1, mu, tq[k], false);
        Step::run(Cn, C, bp2, R, 0, 1 << R, 0, hmask + 1, 0, tq[k + 1], false);
      }
      ++k;
      continue;
    }
    mu = Step::run(C, Cn, bp, R, a_lo, a_hi, h_lo, h_cnt, mu, tq[k], false);
    std::swap(C, Cn);
    f = f + R < 16 ? f + R : 16;
    c = f < 16 ? c & ((uint32_t(1) << (16 - f)) - 1) : 0;
  }
  // Cheapest allowed final state, ties to the smallest.
  uint32_t best_s = 0, best = 0x10000;
  const auto consider = [&](uint32_t s) {
    if ((s & end_mask) != end_value || (f < 16 && (s >> f) != c)) return;
    if (C[s] < best) {
      best = C[s];
      best_s = s;
    }
  };
  if (end_mask == hmask) {
    for (uint32_t a = 0; a < (uint32_t(1) << R); ++a) consider((a << sh) | end_value);
  } else {
    for (uint32_t s = 0; s < 65536; ++s) consider(s);
  }
  uint32_t s = best_s;
  path[n - 1] = uint16_t(s);
  for (int k = n - 1; k >= 1; --k) {
    const uint32_t h = s >> R;
    const uint32_t* bp = bp0 + size_t(k - 1) * R * W;
    uint32_t a = 0;
    for (int r = 0; r < R; ++r) a |= ((bp[r * W + (h >> 5)] >> (h & 31)) & 1u) << r;
    s = h | (a << sh);
    path[k - 1] = uint16_t(s);
  }
}

// The Step policy of a vector tier.  Steps provides the tier's sweeps
//   template <int R> static uint16_t one(C, Cn, bp, a_lo, a_hi, h_lo, h_cnt, mu, tq, first);
//   template <int R> static uint16_t two(C, Cn, bp1, bp2, mu, tq1, tq2);   // R <= kQuantPairMaxR
// over blocks of 32 groups; ranges of fewer groups take the scalar step.
template <class Steps>
struct QuantVectorStep {
  static constexpr bool kFusedPairs = true;
  static uint16_t run2(const uint16_t* C, uint16_t* Cn, uint32_t* bp1, uint32_t* bp2, int R,
                       uint16_t mu, int16_t tq1, int16_t tq2) {
    static_assert(kQuantPairMaxR == 2, "Steps::two instances below");
    return R == 1 ? Steps::template two<1>(C, Cn, bp1, bp2, mu, tq1, tq2)
                  : Steps::template two<2>(C, Cn, bp1, bp2, mu, tq1, tq2);
  }
  static uint16_t run(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int R, int a_lo, int a_hi,
                      uint32_t h_lo, uint32_t h_cnt, uint16_t mu, int16_t tq, bool first) {
    if (h_cnt < 32) return quant_step_scalar(C, Cn, bp, R, a_lo, a_hi, h_lo, h_cnt, mu, tq, first);
    uint16_t out = 0;
    with_bits(R, [&](auto r) {
      out = Steps::template one<decltype(r)::value>(C, Cn, bp, a_lo, a_hi, h_lo, h_cnt, mu, tq,
                                                    first);
    });
    return out;
  }
};

// The record of a vector tier whose sweeps are Steps.
template <class Steps>
constexpr QuantKernels quant_vector_kernels() {
  return {&quant_pass_impl<QuantVectorStep<Steps>>};
}

}  // namespace WZR_CPU_CAPABILITY
}  // namespace wzr_cpu
