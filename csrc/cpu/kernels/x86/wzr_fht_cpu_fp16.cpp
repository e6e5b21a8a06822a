// Hadamard transform of the AVX-512 FP16 tier: the 512-bit code of
// x86/wzr_fht_cpu_x86.h compiled with the tier's flags.
#include "x86/wzr_fht_cpu_x86.h"

namespace wzr_cpu {

const FhtKernels* avx512fp16_fht() { return &kVecFht; }

}  // namespace wzr_cpu
