// The 128-bit kernel template shared by the two Advanced SIMD tiers (neon,
// neonfp16).
//
// Everything here sits in an unnamed namespace, so each tier source that
// includes this header gets its own copy with internal linkage (the copy
// compiled with half-precision arithmetic can never be merged with the one
// compiled without it).  Each tier source instantiates the templates with its
// decode policy D, a stateless type with
//   static constexpr bool kFollowsRoundingMode;   (TierProbes)
//   static constexpr int kModes;   1, or 2 when the decode has a second path
//                                  for a directed rounding mode
//   static int mode();             the path for the thread's FPCR (0..kModes-1)
//   template <int Mode> static uint16x8_t half8(uint16x8_t lo, uint16x8_t hi);
//   template <int Mode> static void float8(uint16x8_t lo, uint16x8_t hi,
//                                          float32x4_t& f0, float32x4_t& f1);
// where lo and hi hold the two binary16 halves of eight code words (lane for
// lane), half8 returns their rounded sums as binary16 patterns and float8 the
// same values widened to float (f0 lanes 0..3, f1 lanes 4..7).
//
// Note [NEON lane order]
// A tile's 32 lanes are four octets (lanes 8o .. 8o + 7).  For one octet and
// one state index j the eight states sit in the 16-bit lanes of one vector,
// lane i = tile lane 8o + i; the decode widens them into two float vectors
// (lanes 8o .. 8o + 3 and 8o + 4 .. 8o + 7), and every tile lane keeps its own
// accumulator lane.  The chains are those of the x86 vector tiers (Note [AVX2
// summation order] in x86/wzr_trellis_cpu_avx2.cpp): per k-tile in walk order,
// the chain of tile row l / 4 takes fused multiply-adds of w0, w1, w4, w5 with
// x at columns c, c + 1, c + 8, c + 9 (c = 2 (l mod 4)), the chain of row
// l / 4 + 8 takes w2, w3, w6, w7; after the row block the four lanes of a row
// are reduced as (a0 + a1) + (a2 + a3).  A float vector covers lanes
// 4g .. 4g + 3, whose columns c are 0, 2, 4, 6 whatever g is, so the four
// input patterns of a k-tile are two de-interleaving loads (LD2) of x.
//
// Note [NEON value code]
// The code word of state s is s * mul + add (mod 2^32), masked and flipped.
// With mul = MHI:MLO, its low half is the low half of s * MLO + add, and its
// high half is the high half of that plus s * MHI (mod 2^16).  So eight
// states take two widening multiply-adds (UMLAL, UMLAL2: s * MLO + add in
// 32-bit lanes), one unzip for each half and one 16-bit multiply-add for the
// high one; the mask and the XOR then apply to both halves alike.
#pragma once

#include <arm_neon.h>

#include <type_traits>

#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

// The per-state helpers, and the lambdas the unrolled loops call, must fold
// into the kernels; left to itself the compiler calls a large lambda out of
// line and passes the decoded vectors through memory.
#define WZR_NEON_INLINE inline __attribute__((always_inline))
#define WZR_NEON_LAMBDA __attribute__((always_inline))

// Calls f(std::integral_constant<int, I>) for I = 0 .. N - 1 in order.
template <int N, int I = 0, class F>
WZR_NEON_INLINE void neon_each(F&& f) {
  if constexpr (I < N) {
    f(std::integral_constant<int, I>{});
    neon_each<N, I + 1>(f);
  }
}

// Chain (0: row l / 4, 1: row l / 4 + 8) and input pattern (0..3: columns
// c, c + 1, c + 8, c + 9) of state index J.
template <int J>
constexpr int kChainOf = (J >> 1) & 1;
template <int J>
constexpr int kXpOf = (J & 1) + 2 * (J >> 2);

// The chunks of a group, chunks[slot][lane] zero-extended to 32 bits, with
// lanes 0..7 repeated at 32..39 so that the chunks of lanes l + 1 and l + 2
// load without wrapping (lane 31 continues into lanes 0 and 1).
constexpr int kChunkRow = 40;
using GroupChunks = uint32_t[4][kChunkRow];

WZR_NEON_INLINE void neon_store_widened(uint32_t* dst, uint16x8_t v) {
  vst1q_u32(dst, vmovl_u16(vget_low_u16(v)));
  vst1q_u32(dst + 4, vmovl_high_u16(v));
}

// Fills ch with the chunks of the group at buf (lane_chunks<R> of every lane);
// reads exactly the group's 64R words.
template <int R>
WZR_NEON_INLINE void neon_group_chunks(const uint16_t* buf, GroupChunks& ch) {
  if constexpr (R == 1) {
    // Lane l is the four bytes 4l .. 4l + 3; chunk c is byte c.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf);
    for (int h = 0; h < 2; ++h) {
      const uint8x16x4_t v = vld4q_u8(b + 64 * h);
      for (int c = 0; c < 4; ++c) {
        neon_store_widened(ch[c] + 16 * h, vmovl_u8(vget_low_u8(v.val[c])));
        neon_store_widened(ch[c] + 16 * h + 8, vmovl_high_u8(v.val[c]));
      }
    }
  } else if constexpr (R == 2) {
    // Chunk c of lane l is word 4l + c.
    for (int o = 0; o < 4; ++o) {
      const uint16x8x4_t v = vld4q_u16(buf + 32 * o);
      for (int c = 0; c < 4; ++c) neon_store_widened(ch[c] + 8 * o, v.val[c]);
    }
  } else if constexpr (R == 3) {
    // Lane l is the 32-bit words d0, d1, d2 at 3l .. 3l + 2, and chunk c is
    // bits 24c .. 24c + 23 of d2:d1:d0.
    const uint32_t* w = reinterpret_cast<const uint32_t*>(buf);
    const uint32x4_t m24 = vdupq_n_u32(0xFFFFFFu);
    for (int f = 0; f < 8; ++f) {
      const uint32x4x3_t d = vld3q_u32(w + 12 * f);
      vst1q_u32(ch[0] + 4 * f, vandq_u32(d.val[0], m24));
      vst1q_u32(ch[1] + 4 * f, vandq_u32(vsliq_n_u32(vshrq_n_u32(d.val[0], 24), d.val[1], 8), m24));
      vst1q_u32(ch[2] + 4 * f,
                vandq_u32(vsliq_n_u32(vshrq_n_u32(d.val[1], 16), d.val[2], 16), m24));
      vst1q_u32(ch[3] + 4 * f, vshrq_n_u32(d.val[2], 8));
    }
  } else {
    // Chunk c of lane l is 32-bit word 4l + c.
    const uint32_t* w = reinterpret_cast<const uint32_t*>(buf);
    for (int f = 0; f < 8; ++f) {
      const uint32x4x4_t v = vld4q_u32(w + 16 * f);
      for (int c = 0; c < 4; ++c) vst1q_u32(ch[c] + 4 * f, v.val[c]);
    }
  }
  for (int c = 0; c < 4; ++c) {
    vst1q_u32(ch[c] + 32, vld1q_u32(ch[c]));
    vst1q_u32(ch[c] + 36, vld1q_u32(ch[c] + 4));
  }
}

// The windows of one octet of one slot, per float half e (lanes 8o + 4e ..
// 8o + 4e + 3): lo[e] = ext mod 2^32 and hi[e] = ext >> 16 = the chunk, with
// ext = chunk << 16 | cont (the 16 stream bits after the chunk).
template <int R>
struct NeonWindows {
  uint32x4_t lo[2], hi[2];

  WZR_NEON_INLINE NeonWindows(const uint32_t* chunks, int o) {
    for (int e = 0; e < 2; ++e) {
      const uint32_t* c = chunks + 8 * o + 4 * e;
      const uint32x4_t cur = vld1q_u32(c), n1 = vld1q_u32(c + 1);
      uint32x4_t cont;
      if constexpr (R == 1) cont = vsliq_n_u32(vld1q_u32(c + 2), n1, 8);
      else if constexpr (R == 2) cont = n1;
      else if constexpr (R == 3) cont = vshrq_n_u32(n1, 8);
      else cont = vshrq_n_u32(n1, 16);
      lo[e] = vsliq_n_u32(cont, cur, 16);  // cur << 16 | cont (cont < 2^16)
      hi[e] = cur;
    }
  }

  // State J of the octet, s_J = bits [o, o + 16) of ext with o = R (8 - J),
  // from the low window when they lie in it and from the chunk otherwise:
  // one narrowing shift per float half.
  template <int J>
  WZR_NEON_INLINE uint16x8_t state() const {
    constexpr int o = R * (8 - J);
    constexpr bool use_lo = o + 16 <= 32;
    constexpr int sh = use_lo ? o : o - 16;
    static_assert(sh >= 0 && sh <= 16, "a state never starts above bit 16 of its window");
    const uint32x4_t* w = use_lo ? lo : hi;
    if constexpr (sh == 0) return vmovn_high_u32(vmovn_u32(w[0]), w[1]);
    else return vshrn_high_n_u32(vshrn_n_u32(w[0], sh), w[1], sh);
  }
};

// The two binary16 halves of the code words of eight states (Note [NEON
// value code]).
WZR_NEON_INLINE void neon_code_halves(uint16x8_t s, uint16x8_t& lo, uint16x8_t& hi) {
  const uint32x4_t add = vdupq_n_u32(kCodeAdd);
  const uint16x8_t mlo = vdupq_n_u16(uint16_t(kCodeMul & 0xFFFFu));
  const uint32x4_t h0 = vmlal_u16(add, vget_low_u16(s), vget_low_u16(mlo));
  const uint32x4_t h1 = vmlal_high_u16(add, s, mlo);
  const uint16x8_t l16 = vuzp1q_u16(vreinterpretq_u16_u32(h0), vreinterpretq_u16_u32(h1));
  const uint16x8_t h16 = vmlaq_u16(vuzp2q_u16(vreinterpretq_u16_u32(h0), vreinterpretq_u16_u32(h1)),
                                   s, vdupq_n_u16(uint16_t(kCodeMul >> 16)));
  const uint16x8_t mask = vdupq_n_u16(uint16_t(kHalfMask));
  const uint16x8_t flip = vdupq_n_u16(uint16_t(kHalfXor));
  lo = veorq_u16(vandq_u16(l16, mask), flip);
  hi = veorq_u16(vandq_u16(h16, mask), flip);
}

// Table decode of eight states: their weights as floats or as binary16.
WZR_NEON_INLINE void neon_lut_float8(uint16x8_t s, float32x4_t& f0, float32x4_t& f1) {
  alignas(16) uint16_t idx[8];
  alignas(16) float w[8];
  vst1q_u16(idx, s);
  for (int i = 0; i < 8; ++i) w[i] = g_lut32[idx[i]];
  f0 = vld1q_f32(w);
  f1 = vld1q_f32(w + 4);
}

WZR_NEON_INLINE uint16x8_t neon_lut_half8(uint16x8_t s) {
  alignas(16) uint16_t idx[8];
  alignas(16) uint16_t w[8];
  vst1q_u16(idx, s);
  for (int i = 0; i < 8; ++i) w[i] = g_lut16[idx[i]];
  return vld1q_u16(w);
}

// Eight states -> weights, by the value code (Arith) or the table.
template <class D, bool Arith, int Mode>
WZR_NEON_INLINE void neon_float8(uint16x8_t s, float32x4_t& f0, float32x4_t& f1) {
  if constexpr (!Arith) {
    neon_lut_float8(s, f0, f1);
  } else {
    uint16x8_t lo, hi;
    neon_code_halves(s, lo, hi);
    D::template float8<Mode>(lo, hi, f0, f1);
  }
}

template <class D, bool Arith, int Mode>
WZR_NEON_INLINE uint16x8_t neon_half8(uint16x8_t s) {
  if constexpr (!Arith) {
    return neon_lut_half8(s);
  } else {
    uint16x8_t lo, hi;
    neon_code_halves(s, lo, hi);
    return D::template half8<Mode>(lo, hi);
  }
}

// Calls f(std::integral_constant<int, Mode>) with the decode path for the
// thread's rounding mode, read once per kernel call (the table decode never
// reads it).
template <class D, bool Arith, class F>
WZR_NEON_INLINE void with_mode(F&& f) {
  if constexpr (Arith && D::kModes == 2) {
    if (D::mode() == 1) return f(std::integral_constant<int, 1>{});
  }
  f(std::integral_constant<int, 0>{});
}

// Reduces one row block's lane sums acc[submi][chain][lane] into 32 outputs.
inline void neon_reduce_block(const float (*acc)[2][32], float* yp, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi)
    for (int chain = 0; chain < 2; ++chain)
      for (int g = 0; g < 8; ++g) {
        const float* a = acc[submi][chain] + 4 * g;
        const float v = ((a[0] + a[1]) + (a[2] + a[3])) * wscale;
        float& out = yp[16 * submi + 8 * chain + g];
        out = accum ? out + v : v;
      }
}

// The 128-bit kernels with decode policy D.
template <class D>
struct NeonImpl {
  static constexpr bool kDecodeVariants = true;
  static constexpr int kArrangedPerValue = 0;
  static constexpr bool kStraightDecompress = false;

  // Decompress writes every weight once, so it visits the groups in memory
  // order.  Interleaving the halves of states j and j + 1 of an octet gives
  // eight consecutive columns of tile rows 2o (lanes 0..3) and 2o + 1 (lanes
  // 4..7): states (0, 1) columns 0..7 and (4, 5) columns 8..15 of those rows,
  // (2, 3) and (6, 7) the same of rows 2o + 8 and 2o + 9.
  template <int R, bool Arith>
  static void decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
    with_mode<D, Arith>([&](auto mode) WZR_NEON_LAMBDA {
      decompress_with<R, Arith, decltype(mode)::value>(packed, W, m, k);
    });
  }

  template <int R, bool Arith, int Mode>
  static void decompress_with(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
    const Geom g = Geom::make(m, k, R);
    alignas(16) GroupChunks ch;
    for (int64_t p = 0; p < m / 32; ++p) {
      const uint16_t* base = packed + p * g.weight_row_step;
      for (int64_t Q = 0; Q < k / 32; ++Q) {
        neon_group_chunks<R>(base + Q * g.weight_step, ch);
        uint16_t* grp = W + 32 * (p * k + Q);
        for (int submi = 0; submi < 2; ++submi)
          for (int subki = 0; subki < 2; ++subki)
            for (int o = 0; o < 4; ++o) {
              const NeonWindows<R> win(ch[kSlotMap[submi][subki]], o);
              uint16x8_t h[8];
              neon_each<8>([&](auto J) WZR_NEON_LAMBDA {
                h[J] = neon_half8<D, Arith, Mode>(win.template state<decltype(J)::value>());
              });
              uint16_t* d = grp + (16 * submi + 2 * o) * k + 16 * subki;
              for (int half = 0; half < 2; ++half) {  // rows 2o, 2o + 1 (+ 8)
                uint16_t* r = d + 8 * half * k;
                const int j = 2 * half;
                vst1q_u16(r, vzip1q_u16(h[j], h[j + 1]));
                vst1q_u16(r + 8, vzip1q_u16(h[j + 4], h[j + 5]));
                vst1q_u16(r + k, vzip2q_u16(h[j], h[j + 1]));
                vst1q_u16(r + k + 8, vzip2q_u16(h[j + 4], h[j + 5]));
              }
            }
      }
    }
  }

  template <int R, bool Arith>
  static void matvec(const uint16_t* packed, const float* x, float* y, int64_t k, float wscale,
                     bool accum, int64_t blk_begin, int64_t blk_end) {
    with_mode<D, Arith>([&](auto mode) WZR_NEON_LAMBDA {
      matvec_with<R, Arith, decltype(mode)::value>(packed, x, y, k, wscale, accum, blk_begin,
                                                   blk_end);
    });
  }

  // The four input patterns of k-tile t: columns c, c + 1, c + 8, c + 9 for
  // c = 0, 2, 4, 6 (Note [NEON lane order]).
  WZR_NEON_INLINE static void inputs(const float* xt, float32x4_t xp[4]) {
    const float32x4x2_t a = vld2q_f32(xt);
    const float32x4x2_t b = vld2q_f32(xt + 8);
    xp[0] = a.val[0];
    xp[1] = a.val[1];
    xp[2] = b.val[0];
    xp[3] = b.val[1];
  }

  // One octet o of the tiles of row half submi in group chunks ch: the
  // states, the decode and the sixteen multiply-adds of both k-tiles (xp:
  // their input patterns), on the accumulators acc[submi][chain][lane].
  // Straight-line code: the unit bench/mca analyses.
  template <int R, bool Arith, int Mode>
  WZR_NEON_INLINE static void matvec_octet(const GroupChunks& ch, int submi, int o,
                                           const float32x4_t (&xp)[2][4], float (*acc)[32]) {
    float32x4_t a[2][2];  // [chain][float half]
    for (int c = 0; c < 2; ++c)
      for (int e = 0; e < 2; ++e) a[c][e] = vld1q_f32(acc[c] + 8 * o + 4 * e);
    neon_each<2>([&](auto subki) WZR_NEON_LAMBDA {
      const NeonWindows<R> win(ch[kSlotMap[submi][decltype(subki)::value]], o);
      neon_each<8>([&](auto J) WZR_NEON_LAMBDA {
        constexpr int j = decltype(J)::value;
        float32x4_t f0, f1;
        neon_float8<D, Arith, Mode>(win.template state<j>(), f0, f1);
        const float32x4_t xv = xp[decltype(subki)::value][kXpOf<j>];
        a[kChainOf<j>][0] = vfmaq_f32(a[kChainOf<j>][0], f0, xv);
        a[kChainOf<j>][1] = vfmaq_f32(a[kChainOf<j>][1], f1, xv);
      });
    });
    for (int c = 0; c < 2; ++c)
      for (int e = 0; e < 2; ++e) vst1q_f32(acc[c] + 8 * o + 4 * e, a[c][e]);
  }

  template <int R, bool Arith, int Mode>
  static void matvec_with(const uint16_t* packed, const float* x, float* y, int64_t k, float wscale,
                          bool accum, int64_t blk_begin, int64_t blk_end) {
    const Geom g = Geom::make(32, k, R);  // only k enters the walk
    alignas(16) GroupChunks ch;
    alignas(16) float acc[2][2][32];  // [submi][chain][lane]
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      for (int i = 0; i < 32; ++i) vst1q_f32(&acc[0][0][0] + 4 * i, vdupq_n_f32(0.0f));
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        neon_group_chunks<R>(grp, ch);
        float32x4_t xp[2][4];
        inputs(x + 16 * (2 * Q), xp[0]);
        inputs(x + 16 * (2 * Q + 1), xp[1]);
        for (int submi = 0; submi < 2; ++submi)
#pragma GCC unroll 1
          for (int o = 0; o < 4; ++o) matvec_octet<R, Arith, Mode>(ch, submi, o, xp, acc[submi]);
      });
      neon_reduce_block(acc, y + 32 * p, wscale, accum);
    }
  }

  template <int R, bool Arith>
  static void matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                     int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
    with_mode<D, Arith>([&](auto mode) WZR_NEON_LAMBDA {
      matmul_with<R, Arith, decltype(mode)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin,
                                                   blk_end);
    });
  }

  // One octet o of the tile in slot `slot` for B input rows: decoded once,
  // then sixteen multiply-adds per row (xt: the k-tile's inputs of row 0,
  // rows k floats apart) on the accumulators acc[b][submi][chain][lane].
  // Straight-line code for each b: the unit bench/mca analyses.
  template <int R, bool Arith, int Mode>
  WZR_NEON_INLINE static void matmul_octet(const GroupChunks& ch, int slot, int submi, int o,
                                           const float* xt, int64_t k, int64_t B,
                                           float (*acc)[2][2][32]) {
    const NeonWindows<R> win(ch[slot], o);
    float32x4_t wv[8][2];
    neon_each<8>([&](auto J) WZR_NEON_LAMBDA {
      constexpr int j = decltype(J)::value;
      neon_float8<D, Arith, Mode>(win.template state<j>(), wv[j][0], wv[j][1]);
    });
    for (int64_t b = 0; b < B; ++b) {
      float(*ab)[32] = acc[b][submi];
      float32x4_t xp[4];
      inputs(xt + b * k, xp);
      float32x4_t a[2][2];
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < 2; ++e) a[c][e] = vld1q_f32(ab[c] + 8 * o + 4 * e);
      neon_each<8>([&](auto J) WZR_NEON_LAMBDA {
        constexpr int j = decltype(J)::value;
        a[kChainOf<j>][0] = vfmaq_f32(a[kChainOf<j>][0], wv[j][0], xp[kXpOf<j>]);
        a[kChainOf<j>][1] = vfmaq_f32(a[kChainOf<j>][1], wv[j][1], xp[kXpOf<j>]);
      });
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < 2; ++e) vst1q_f32(ab[c] + 8 * o + 4 * e, a[c][e]);
    }
  }

  template <int R, bool Arith, int Mode>
  static void matmul_with(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                          int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
    const Geom g = Geom::make(m, k, R);
    alignas(16) GroupChunks ch;
    alignas(16) float acc[8][2][2][32];  // [b][submi][chain][lane]
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      for (int64_t b = 0; b < B; ++b)
        for (int i = 0; i < 32; ++i) vst1q_f32(&acc[b][0][0][0] + 4 * i, vdupq_n_f32(0.0f));
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        neon_group_chunks<R>(grp, ch);
        for (int subki = 0; subki < 2; ++subki)
          for (int submi = 0; submi < 2; ++submi)
#pragma GCC unroll 1
            for (int o = 0; o < 4; ++o)
              matmul_octet<R, Arith, Mode>(ch, kSlotMap[submi][subki], submi, o,
                                           x + 16 * (2 * Q + subki), k, B, acc);
      });
      for (int64_t b = 0; b < B; ++b) neon_reduce_block(acc[b], y + b * m + 32 * p, wscale, accum);
    }
  }
};

// Test hooks (see TierProbes): the kernels' decode on eight states at a time
// and their expansion of a group.
template <class D>
void neon_probe_decode(const uint32_t* s, int64_t n, bool arith, float* out) {
  const auto run = [&](auto a, auto mode) WZR_NEON_LAMBDA {
    constexpr bool A = decltype(a)::value;
    constexpr int M = decltype(mode)::value;
    for (int64_t i = 0; i + 8 <= n; i += 8) {
      const uint16x8_t s16 = vmovn_high_u32(vmovn_u32(vld1q_u32(s + i)), vld1q_u32(s + i + 4));
      float32x4_t f0, f1;
      neon_float8<D, A, M>(s16, f0, f1);
      vst1q_f32(out + i, f0);
      vst1q_f32(out + i + 4, f1);
    }
  };
  if (arith) with_mode<D, true>([&](auto mode) WZR_NEON_LAMBDA { run(std::true_type{}, mode); });
  else run(std::false_type{}, std::integral_constant<int, 0>{});
}

template <int R>
void neon_expand_group(const uint16_t* buf, uint32_t* states) {
  alignas(16) GroupChunks ch;
  neon_group_chunks<R>(buf, ch);
  for (int slot = 0; slot < 4; ++slot)
    for (int o = 0; o < 4; ++o) {
      const NeonWindows<R> win(ch[slot], o);
      neon_each<8>([&](auto J) WZR_NEON_LAMBDA {
        constexpr int j = decltype(J)::value;
        neon_store_widened(states + (slot * 8 + j) * 32 + 8 * o, win.template state<j>());
      });
    }
}

inline void neon_probe_expand(const uint16_t* buf, int R, uint32_t* states) {
  with_bits(R, [&](auto r) WZR_NEON_LAMBDA { neon_expand_group<decltype(r)::value>(buf, states); });
}

// The records of the tier with decode policy D, for its accessors.
template <class D>
struct NeonRecords {
  static constexpr Kernels kernels = kernels_of<NeonImpl<D>>();
  static constexpr TierProbes probes = {neon_probe_decode<D>, neon_probe_expand,
                                        D::kFollowsRoundingMode, true};
};

}  // namespace
}  // namespace wzr_cpu
