// Placeholder until this tier's kernels land: a null record makes the tier
// unavailable.
#include "wzr_trellis_cpu.h"

namespace wzr_cpu {
const Kernels* avx512_kernels() { return nullptr; }
const TierProbes* avx512_probes() { return nullptr; }
}  // namespace wzr_cpu
