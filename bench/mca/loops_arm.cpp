// Straight-line units of an ARM tier's matvec and matmul (R = 2, arithmetic
// decode, round-to-nearest path) for llvm-mca: each unit is the kernels' own
// inline code between LLVM-MCA markers.  bench/mca/mca.py compiles this file
// to assembly once per tier (WZR_MCA_FP16 selects neonfp16).
//   chunks        one group's chunk extraction                  once per group
//   matvec_octet  one octet of both k-tiles (128 weights)       8 per group
//   matmul_octet  one octet of one k-tile, 8 input rows (64 w)  16 per group
#if defined(WZR_MCA_FP16)
#include "arm/wzr_trellis_cpu_neonfp16.cpp"
#define WZR_MCA_POLICY DecodeNeonFp16
#else
#include "arm/wzr_trellis_cpu_neon.cpp"
#define WZR_MCA_POLICY DecodeNeon
#endif

#define WZR_MCA_BEGIN(name) asm volatile("# LLVM-MCA-BEGIN " name ::: "memory")
#define WZR_MCA_END() asm volatile("# LLVM-MCA-END" ::: "memory")

// The units take types of the tier's unnamed namespace, so they have internal
// linkage: `used` keeps them in the assembly.
namespace wzr_cpu {

using McaImpl = NeonImpl<WZR_MCA_POLICY>;

__attribute__((used, noinline)) void mca_chunks(const uint16_t* grp, GroupChunks& ch) {
  WZR_MCA_BEGIN("chunks");
  neon_group_chunks<2>(grp, ch);
  WZR_MCA_END();
}

__attribute__((used, noinline)) void mca_matvec(const GroupChunks& ch,
                                                const float32x4_t (&xp)[2][4], float (*acc)[32]) {
  WZR_MCA_BEGIN("matvec_octet");
  McaImpl::matvec_octet<2, true, 0>(ch, 0, 1, xp, acc);
  WZR_MCA_END();
}

__attribute__((used, noinline)) void mca_matmul(const GroupChunks& ch, const float* xt, int64_t k,
                                                float (*acc)[2][2][32]) {
  WZR_MCA_BEGIN("matmul_octet");
  McaImpl::matmul_octet<2, true, 0>(ch, 0, 0, 1, xt, k, 8, acc);
  WZR_MCA_END();
}

}  // namespace wzr_cpu
