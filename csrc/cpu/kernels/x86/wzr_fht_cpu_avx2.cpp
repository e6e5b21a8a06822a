// Hadamard transform of the AVX2 tier: the 256-bit code of
// x86/wzr_fht_cpu_x86.h.
#include "x86/wzr_fht_cpu_x86.h"

namespace wzr_cpu {

const FhtKernels* avx2_fht() { return &kVecFht; }

}  // namespace wzr_cpu
