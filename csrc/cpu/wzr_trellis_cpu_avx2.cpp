// Placeholder until this tier's kernels land: a null record makes the tier
// unavailable.
#include "wzr_trellis_cpu.h"

namespace wzr_cpu {
const Kernels* avx2_kernels() { return nullptr; }
const TierProbes* avx2_probes() { return nullptr; }
}  // namespace wzr_cpu
