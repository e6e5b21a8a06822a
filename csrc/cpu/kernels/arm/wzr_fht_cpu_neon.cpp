// Block-diagonal Hadamard transform of the ARM tiers, compiled once for each
// of them (Note [Per-tier compilation]); everything but the accessor has
// internal linkage (Note [Instruction-set isolation] in wzr_trellis_cpu.h).
// The bits are the scalar tier's (Note [Transform bits] in wzr_fht_cpu.h):
// each output of a stage is one addition or subtraction of two outputs of the
// stage before, and the scaling one division by the float nearest sqrt(bs).
//
// A block of bs >= 4 floats runs the stages of distance 1 and 2 inside each
// four-lane vector in one pass (a lane permute, then a + b in the lower lanes
// and a - b in the upper ones), every further stage as vector butterflies
// between vectors h floats apart, and the scaling as a vector division.
// Blocks of fewer than four floats take the scalar transform.
#include <arm_neon.h>

#include <cmath>
#include <cstdint>

#include "wzr_fht_cpu.h"

namespace wzr_cpu {
namespace {

// The stage of distance h (1 or 2) inside one vector: p holds each lane's
// partner; the lower lane of a pair takes x + p = a + b, the upper p - x =
// a - b.
template <int h>
inline float32x4_t fht_inner(float32x4_t x) {
  const float32x4_t p = h == 1 ? vrev64q_f32(x) : vextq_f32(x, x, 2);
  const uint32x4_t upper = h == 1 ? vreinterpretq_u32_u64(vdupq_n_u64(0xFFFFFFFF00000000ull))
                                  : vcombine_u32(vdup_n_u32(0), vdup_n_u32(~0u));
  return vbslq_f32(upper, vsubq_f32(p, x), vaddq_f32(x, p));
}

void neon_fht(float* x, int64_t n) {
  if (n < 4) {
    fht_inplace(x, n);
    return;
  }
  for (int64_t i = 0; i < n; i += 4) vst1q_f32(x + i, fht_inner<2>(fht_inner<1>(vld1q_f32(x + i))));
  for (int64_t h = 4; h < n; h *= 2)
    for (int64_t i0 = 0; i0 < n; i0 += 2 * h) {
      float* lo = x + i0;
      float* hi = lo + h;
      for (int64_t j = 0; j < h; j += 4) {
        const float32x4_t a = vld1q_f32(lo + j), b = vld1q_f32(hi + j);
        vst1q_f32(lo + j, vaddq_f32(a, b));
        vst1q_f32(hi + j, vsubq_f32(a, b));
      }
    }
  const float32x4_t r = vdupq_n_f32(static_cast<float>(std::sqrt(static_cast<double>(n))));
  for (int64_t i = 0; i < n; i += 4) vst1q_f32(x + i, vdivq_f32(vld1q_f32(x + i), r));
}

void neon_blockdiag_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks) {
  for_each_row_block(x, rows, n, meta, nblocks, neon_fht);
}

constexpr FhtKernels kNeonFht{neon_blockdiag_rows};

}  // namespace

// neon_fht(), neonfp16_fht().
const FhtKernels* WZR_CPU_ACCESSOR(fht)() { return &kNeonFht; }

}  // namespace wzr_cpu
