// The same units for the AVX2 tier (R = 2, arithmetic decode, the float
// rounding path this Zen 3 machine takes), for the calibration of
// bench/mca/mca.py against the measured benchmark.  The AVX2 kernels keep
// their per-quarter work in inline helpers; the units below are the bodies of
// its matvec and matmul (B = 8) group loops made of those helpers:
//   chunks          one group's chunk extraction and input permutes  once per group
//   matvec_quarter  one lane quarter of one tile (64 weights)         16 per group
//   matmul_quarter  the same, decoded once, 8 input rows (64 w)       16 per group
#include "x86/wzr_trellis_cpu_avx2.cpp"

#define WZR_MCA_BEGIN(name) asm volatile("# LLVM-MCA-BEGIN " name ::: "memory")
#define WZR_MCA_END() asm volatile("# LLVM-MCA-END" ::: "memory")

// The units take types of the tier's unnamed namespace, so they have internal
// linkage: `used` keeps them in the assembly.
namespace wzr_cpu {

__attribute__((used, noinline)) void mca_chunks(const uint16_t* grp, uint32_t (*chunks)[32],
                                                const float* x, XPerm* xp) {
  WZR_MCA_BEGIN("chunks");
  group_chunks<2>(grp, chunks);
  xp[0] = permute_inputs(x);
  xp[1] = permute_inputs(x + 16);
  WZR_MCA_END();
}

__attribute__((used, noinline)) void mca_matvec(const uint32_t* ch, const XPerm& xp, float* ag,
                                                float* a8) {
  WZR_MCA_BEGIN("matvec_quarter");
  quarter_chains<2, true, kRoundFloat>(ch, 1, xp, ag, a8);
  WZR_MCA_END();
}

__attribute__((used, noinline)) void mca_matmul(const uint32_t* ch, const XPerm* xperm,
                                                float (*acc)[2][8]) {
  WZR_MCA_BEGIN("matmul_quarter");
  __m256 wv[8];
  quarter_weights<2, true, kRoundFloat>(ch, 1, wv);
  for (int b = 0; b < 8; ++b) fma_chains(wv, xperm[b], acc[b][0], acc[b][1]);
  WZR_MCA_END();
}

}  // namespace wzr_cpu
