// Processor features outside the tier list on targets without a feature
// source of their own: nothing to prepare, no bfloat16 arithmetic, no matrix
// units.  A port that adds tiers for its architecture replaces this file
// with its own (as x86/wzr_cpu_features_x86.cpp does for x86-64).
#include "wzr_trellis_cpu.h"

namespace wzr_cpu {

void cpu_features_init() {}

bool cpu_bf16_arith() { return false; }

const AmxGemmKernels* cpu_matrix_units() { return nullptr; }

bool cpu_float_half_rounding() { return false; }

}  // namespace wzr_cpu
