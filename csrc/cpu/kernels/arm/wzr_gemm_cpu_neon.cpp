// Decode-GEMM kernels of the ARM tiers, compiled once for each of them (Note
// [Per-tier compilation]) from this one source: everything here is float and
// integer work on 128-bit vectors with ARMv8.0 instructions only (the
// half-to-float widening is FCVTL), so the half-precision tier gains nothing
// from its extra arithmetic and both tiers give the same bits.  Everything
// but the accessor has internal linkage (Note [Instruction-set isolation] in
// wzr_trellis_cpu.h).  Note [Decode-GEMM summation order] in wzr_gemm_cpu.h
// defines the results; the panel product uses one fused multiply-add per
// term, as the x86 vector tiers do.
#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "wzr_gemm_cpu.h"

namespace wzr_cpu {
namespace {

inline float32x4_t widen4(const uint16_t* p) {
  return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
}

void widen(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(src + i));
    vst1q_f32(dst + i, vcvt_f32_f16(vget_low_f16(h)));
    vst1q_f32(dst + i + 4, vcvt_high_f32_f16(h));
  }
  for (; i < n; ++i) dst[i] = half_to_float(src[i]);
}

// A product, then a sum: two roundings (the build never contracts them).
void widen_add(const uint16_t* src, float scale, float* dst, int64_t n) {
  const float32x4_t s = vdupq_n_f32(scale);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    vst1q_f32(dst + i, vaddq_f32(vld1q_f32(dst + i), vmulq_f32(s, widen4(src + i))));
  for (; i < n; ++i) {
    const float p = scale * half_to_float(src[i]);
    dst[i] = dst[i] + p;
  }
}

// The bfloat16 nearest each finite lane of f (ties to even), narrowed to
// 16 bits: the bits plus 0x7FFF plus the lowest kept bit, cut to the top half.
inline uint16x4_t bf16_round4(float32x4_t f) {
  const uint32x4_t u = vreinterpretq_u32_f32(f);
  const uint32x4_t odd = vandq_u32(vshrq_n_u32(u, 16), vdupq_n_u32(1));
  return vshrn_n_u32(vaddq_u32(vaddq_u32(u, vdupq_n_u32(0x7FFF)), odd), 16);
}

// bf16_of of four floats: NaN lanes take the top half of their bits, made
// quiet.
inline uint16x4_t bf16_of4(float32x4_t f) {
  const uint16x4_t nan_bits = vorr_u16(vshrn_n_u32(vreinterpretq_u32_f32(f), 16), vdup_n_u16(0x40));
  const uint16x4_t is_num = vmovn_u32(vceqq_f32(f, f));
  return vbsl_u16(is_num, bf16_round4(f), nan_bits);
}

void to_bf16(const float* src, uint16_t* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    vst1q_u16(dst + i,
              vcombine_u16(bf16_of4(vld1q_f32(src + i)), bf16_of4(vld1q_f32(src + i + 4))));
  for (; i < n; ++i) dst[i] = bf16_of(src[i]);
}

// Eight weights a step, each rounded in float (one stage: the widened half;
// two stages: the sum as widen_add computes it).
template <bool kTwo>
void bf16_rows_float(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
                     uint16_t* dst, int64_t ldd) {
  const float32x4_t s = vdupq_n_f32(scale);
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* a = h1 + r * d;
    const uint16_t* b = h2 + (kTwo ? r * d : 0);
    uint16_t* o = dst + r * ldd;
    int64_t i = 0;
    for (; i + 8 <= d; i += 8) {
      uint16x4_t q[2];
      for (int h = 0; h < 2; ++h) {
        float32x4_t w = widen4(a + i + 4 * h);
        if (kTwo) w = vaddq_f32(w, vmulq_f32(s, widen4(b + i + 4 * h)));
        q[h] = bf16_round4(w);
      }
      vst1q_u16(o + i, vcombine_u16(q[0], q[1]));
    }
    for (; i < d; ++i) o[i] = bf16_weight(a[i], kTwo ? b + i : nullptr, scale);
  }
}

void bf16_rows(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
               uint16_t* dst, int64_t ldd) {
  if (h2 != nullptr) bf16_rows_float<true>(h1, h2, scale, rows, d, dst, ldd);
  else bf16_rows_float<false>(h1, h2, scale, rows, d, dst, ldd);
}

// Depth steps of W packed per row tile at a time (a 4 KiB stack buffer).
constexpr int64_t kPackDepth = 128;

// The low 64-bit halves of a and b, and their high halves.
inline float32x4_t low_halves(float32x4_t a, float32x4_t b) {
  return vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(a), vreinterpretq_f64_f32(b)));
}
inline float32x4_t high_halves(float32x4_t a, float32x4_t b) {
  return vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(a), vreinterpretq_f64_f32(b)));
}

// The kGemmRows (8) rows of a row tile over depth steps [0, depth), packed
// by depth step: Wp[8 t + r] = W[r * ldw + t].  Two vector loads then give
// every row's weight of a step, each used as a lane operand.
inline void pack_rows8(const float* W, int64_t ldw, int64_t depth, float* Wp) {
  int64_t t = 0;
  for (; t + 4 <= depth; t += 4)
    for (int h = 0; h < 2; ++h) {
      // Four rows by four steps, transposed in registers.
      const float32x4_t r0 = vld1q_f32(W + (4 * h + 0) * ldw + t);
      const float32x4_t r1 = vld1q_f32(W + (4 * h + 1) * ldw + t);
      const float32x4_t r2 = vld1q_f32(W + (4 * h + 2) * ldw + t);
      const float32x4_t r3 = vld1q_f32(W + (4 * h + 3) * ldw + t);
      const float32x4_t a = vtrn1q_f32(r0, r1), b = vtrn2q_f32(r0, r1);
      const float32x4_t c = vtrn1q_f32(r2, r3), e = vtrn2q_f32(r2, r3);
      float* o = Wp + 8 * t + 4 * h;
      vst1q_f32(o, low_halves(a, c));
      vst1q_f32(o + 8, low_halves(b, e));
      vst1q_f32(o + 16, high_halves(a, c));
      vst1q_f32(o + 24, high_halves(b, e));
    }
  for (; t < depth; ++t)
    for (int r = 0; r < 8; ++r) Wp[8 * t + r] = W[r * ldw + t];
}

// One depth step of a micro-tile of 8 rows by 4 * NV batch columns: NV
// vectors of XT at xt and the step's 8 packed weights at wp, then one fused
// multiply-add by lane per accumulator.
template <int NV>
inline __attribute__((always_inline)) void tile8_step(float32x4_t (&acc)[8][NV], const float* wp,
                                                      const float* xt) {
  float32x4_t xv[NV];
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) xv[v] = vld1q_f32(xt + 4 * v);
  const float32x4_t w0 = vld1q_f32(wp), w1 = vld1q_f32(wp + 4);
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) {
    acc[0][v] = vfmaq_laneq_f32(acc[0][v], xv[v], w0, 0);
    acc[1][v] = vfmaq_laneq_f32(acc[1][v], xv[v], w0, 1);
    acc[2][v] = vfmaq_laneq_f32(acc[2][v], xv[v], w0, 2);
    acc[3][v] = vfmaq_laneq_f32(acc[3][v], xv[v], w0, 3);
    acc[4][v] = vfmaq_laneq_f32(acc[4][v], xv[v], w1, 0);
    acc[5][v] = vfmaq_laneq_f32(acc[5][v], xv[v], w1, 1);
    acc[6][v] = vfmaq_laneq_f32(acc[6][v], xv[v], w1, 2);
    acc[7][v] = vfmaq_laneq_f32(acc[7][v], xv[v], w1, 3);
  }
}

// One micro-tile: 8 rows by 4 * NV batch columns, the 8 * NV accumulators
// in registers (24 of the 32 with NV = 3; 29 with the step's two weight
// vectors and NV batch vectors).
template <int NV>
inline void tile8(const float* Wp, const float* XT, int64_t ldx, int64_t depth, float* C,
                  int64_t ldc, bool init) {
  float32x4_t acc[8][NV];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v)
      acc[r][v] = init ? vdupq_n_f32(0.0f) : vld1q_f32(C + r * ldc + 4 * v);
  for (int64_t t = 0; t < depth; ++t) tile8_step<NV>(acc, Wp + 8 * t, XT + t * ldx);
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) vst1q_f32(C + r * ldc + 4 * v, acc[r][v]);
}

// Row tiles outside: a tile's weights are packed once per kPackDepth steps
// and serve every panel; inside, each panel of width w (48, 32 or 16) is
// cut into column tiles of 12, then 8 or 4.  Between packed blocks the
// accumulators pass through C, which keeps every output's chain in order.
void panel_neon(const float* W, int64_t ldw, int64_t rows, const float* XT, int64_t panel_stride,
                int64_t t0, int64_t cols, int64_t depth, float* C, int64_t ldc, bool init) {
  alignas(16) float Wp[kPackDepth * 8];
  const int64_t np = panel_count(cols);
  for (int64_t r = 0; r < rows; r += kGemmRows) {
    float* cr = C + r * ldc;
    for (int64_t d0 = 0; d0 < depth; d0 += kPackDepth) {
      const int64_t dn = std::min(kPackDepth, depth - d0);
      const bool first = init && d0 == 0;
      pack_rows8(W + r * ldw + d0, ldw, dn, Wp);
      for (int64_t q = 0; q < np; ++q) {
        int64_t j = 0, w = 0;
        panel_span(q, cols, &j, &w);
        const float* xp = XT + q * panel_stride + (t0 + d0) * w;
        int64_t i = 0;
        for (; i + 12 <= w; i += 12) tile8<3>(Wp, xp + i, w, dn, cr + j + i, ldc, first);
        if (i + 8 <= w) {
          tile8<2>(Wp, xp + i, w, dn, cr + j + i, ldc, first);
          i += 8;
        }
        if (i < w) tile8<1>(Wp, xp + i, w, dn, cr + j + i, ldc, first);
      }
    }
  }
}

// The transposed widening is bound by its scattered stores, not by the
// conversions: the baseline entry serves.
constexpr GemmKernels kNeonGemm = {widen,     widen_add,        to_bf16,
                                   bf16_rows, from_bf16_t_rows, panel_neon};

}  // namespace

// neon_gemm(), neonfp16_gemm().
const GemmKernels* WZR_CPU_ACCESSOR(gemm)() { return &kNeonGemm; }

}  // namespace wzr_cpu
