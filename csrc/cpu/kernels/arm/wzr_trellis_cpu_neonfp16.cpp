// Half-precision tier (ARMv8.2-A FEAT_FP16, compiled with
// -march=armv8.2-a+fp16 in this tier's objects only): the 128-bit kernel
// template with a decode that adds the two halves of the value code with one
// eight-lane half-precision addition and widens the sum to float.
//
// The addition rounds in the FPCR mode: in the default mode (round to
// nearest) the sum of the two exact halves is exactly the table value; under
// a directed mode it may be one half-precision step away, and a cancelling
// state gives -0 when rounding down (as the AVX-512 FP16 tier does on x86).
#include "arm/wzr_trellis_cpu_neon.h"

namespace wzr_cpu {
namespace {

struct DecodeNeonFp16 {
  static constexpr bool kFollowsRoundingMode = true;
  static constexpr int kModes = 1;
  static int mode() { return 0; }

  template <int Mode>
  WZR_NEON_INLINE static uint16x8_t half8(uint16x8_t lo, uint16x8_t hi) {
    return vreinterpretq_u16_f16(vaddq_f16(vreinterpretq_f16_u16(lo), vreinterpretq_f16_u16(hi)));
  }

  template <int Mode>
  WZR_NEON_INLINE static void float8(uint16x8_t lo, uint16x8_t hi, float32x4_t& f0,
                                     float32x4_t& f1) {
    const float16x8_t h = vreinterpretq_f16_u16(half8<Mode>(lo, hi));
    f0 = vcvt_f32_f16(vget_low_f16(h));
    f1 = vcvt_high_f32_f16(h);
  }
};

}  // namespace

const Kernels* neonfp16_kernels() { return &NeonRecords<DecodeNeonFp16>::kernels; }
const TierProbes* neonfp16_probes() { return &NeonRecords<DecodeNeonFp16>::probes; }

}  // namespace wzr_cpu
