// Hadamard transform of the AVX-512 tier: the 512-bit code of
// x86/wzr_fht_cpu_x86.h.
#include "x86/wzr_fht_cpu_x86.h"

namespace wzr_cpu {

const FhtKernels* avx512_fht() { return &kVecFht; }

}  // namespace wzr_cpu
