// Advanced SIMD tier (ARMv8.0-A, every aarch64 core): the 128-bit kernel
// template with a decode that widens both halves of the value code to float,
// adds them (exactly) and rounds the sum once to half precision.
//
// Note [NEON rounding to half]
// The exact sum is rounded to half by a narrowing conversion and widened back
// (FCVTN, FCVTL: ARMv8.0 conversions, no half-precision arithmetic).  The
// narrowing rounds in the FPCR mode, so the kernels read FPCR once per call:
// in the default mode (round to nearest) the conversion gives the table's
// bits; under a directed mode the sum is instead rounded to nearest-even on
// its bits by integer operations, and a cancelling sum (-0 when rounding
// down) is forced to +0.  Either way the decode never depends on the mode.
#include "arm/wzr_trellis_cpu_neon.h"

namespace wzr_cpu {
namespace {

struct DecodeNeon {
  static constexpr bool kFollowsRoundingMode = false;
  static constexpr int kModes = 2;

  // 0 when FPCR rounds to nearest (RMode, bits 22..23, is 0), 1 otherwise.
  static int mode() {
    uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return ((fpcr >> 22) & 3u) == 0 ? 0 : 1;
  }

  // The exact sums of the two halves, widened (both are normal with
  // exponents 12..15, so each widening and the sum are exact).
  WZR_NEON_INLINE static void sums(uint16x8_t lo, uint16x8_t hi, float32x4_t& s0, float32x4_t& s1) {
    const float16x8_t l = vreinterpretq_f16_u16(lo), h = vreinterpretq_f16_u16(hi);
    s0 = vaddq_f32(vcvt_f32_f16(vget_low_f16(l)), vcvt_f32_f16(vget_low_f16(h)));
    s1 = vaddq_f32(vcvt_high_f32_f16(l), vcvt_high_f32_f16(h));
  }

  // x (an exact sum: a multiple of 2^-13 below 4 in magnitude) rounded to
  // the nearest binary16 value, ties to even, by its bits: the significand
  // is cut to 11 bits.  A zero sum gives +0.
  WZR_NEON_INLINE static float32x4_t round_bits(float32x4_t x) {
    const uint32x4_t u = vreinterpretq_u32_f32(x);
    const uint32x4_t odd = vandq_u32(u, vdupq_n_u32(0x2000u));  // lowest kept bit
    uint32x4_t r = vsraq_n_u32(vaddq_u32(u, vdupq_n_u32(0x0FFFu)), odd, 13);
    r = vandq_u32(r, vdupq_n_u32(0xFFFFE000u));
    return vreinterpretq_f32_u32(vbicq_u32(r, vceqzq_f32(x)));
  }

  template <int Mode>
  WZR_NEON_INLINE static uint16x8_t half8(uint16x8_t lo, uint16x8_t hi) {
    float32x4_t s0, s1;
    sums(lo, hi, s0, s1);
    if constexpr (Mode == 1) {
      s0 = round_bits(s0);
      s1 = round_bits(s1);
    }
    // Mode 0: rounded here, to nearest; mode 1: exact.
    return vreinterpretq_u16_f16(vcvt_high_f16_f32(vcvt_f16_f32(s0), s1));
  }

  template <int Mode>
  WZR_NEON_INLINE static void float8(uint16x8_t lo, uint16x8_t hi, float32x4_t& f0,
                                     float32x4_t& f1) {
    if constexpr (Mode == 0) {
      const float16x8_t h = vreinterpretq_f16_u16(half8<0>(lo, hi));
      f0 = vcvt_f32_f16(vget_low_f16(h));
      f1 = vcvt_high_f32_f16(h);
    } else {
      float32x4_t s0, s1;
      sums(lo, hi, s0, s1);
      f0 = round_bits(s0);
      f1 = round_bits(s1);
    }
  }
};

}  // namespace

const Kernels* neon_kernels() { return &NeonRecords<DecodeNeon>::kernels; }
const TierProbes* neon_probes() { return &NeonRecords<DecodeNeon>::probes; }

}  // namespace wzr_cpu
