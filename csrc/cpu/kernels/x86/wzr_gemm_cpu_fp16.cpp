// Decode-GEMM kernels of the AVX-512 FP16 tier (x86/wzr_gemm_cpu_zmm.h).
#include "x86/wzr_gemm_cpu_zmm.h"

namespace wzr_cpu {

const GemmKernels* avx512fp16_gemm_kernels() { return &kZmmGemm; }

}  // namespace wzr_cpu
