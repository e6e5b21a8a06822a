// Orthonormal fast Walsh-Hadamard transform and its block-diagonal
// application to the rows of a row-major float matrix.
#pragma once

#include <cstdint>

#include "wzr_trellis_cpu.h"  // WZR_CPU_CAPABILITY

namespace wzr_cpu {

// Replaces x[0..n-1] by its orthonormal Hadamard transform (Sylvester
// order): butterflies stage by stage, then a true division by the float
// nearest to sqrt(n).  n must be a power of two; n <= 0 does nothing.
void fht_inplace(float* x, int64_t n);

// For every row r < rows and every block b < nblocks of meta (rows of
// {offset, bs, log_bs, pad}), transforms x[r*n + offset .. + bs) in place,
// with the active tier's kernel (every tier gives the same bits; where the
// tier selection is invalid, the highest available tier: active_tier_or_auto).
// Precondition (checked by the operation layer): every block has
// 0 <= offset, bs a power of two and offset + bs <= n.
void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks);

inline namespace WZR_CPU_CAPABILITY {

// The walk of blockdiag_fht_rows: block(x + r*n + offset, bs) for every row
// r < rows and, inside it, every block of meta in table order.
template <class Block>
inline void for_each_row_block(float* x, int64_t rows, int64_t n, const int32_t* meta,
                               int64_t nblocks, const Block& block) {
  if (rows <= 0 || nblocks <= 0) return;
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    for (int64_t b = 0; b < nblocks; ++b) block(row + meta[4 * b], int64_t(meta[4 * b + 1]));
  }
}

}  // namespace WZR_CPU_CAPABILITY

// The transform family of a tier (accessor <tier>_fht(), see the tier
// registry wzr_cpu_tiers.h).
//
// Note [Transform bits]
// Every output of a butterfly stage is one float addition a + b or one
// subtraction a - b of two outputs of the stage before, with a the element
// of lower index; the final scaling is one division by r = float(sqrt(n))
// per element.  Where r is a power of two (n a power of four) a tier may
// multiply by 1 / r instead: both round the same real quotient once, so the
// bits are the same.  Any evaluation order within a stage therefore gives
// the scalar tier's bits, and every tier must.  (A NaN result is a NaN on
// every tier; when two NaNs meet, which one an addition passes on follows the
// operand order the compiler chose, so its sign and payload are not fixed.)
struct FhtKernels {
  // blockdiag_fht_rows on this tier, same preconditions.
  void (*blockdiag_rows)(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks);
};

}  // namespace wzr_cpu
