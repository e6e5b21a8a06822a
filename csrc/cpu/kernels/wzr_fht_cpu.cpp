// Fast Walsh-Hadamard transform, scalar tier, and the dispatching row
// transform.  Each butterfly output is one float add or subtract of two
// inputs of the same stage, so any evaluation order within a stage gives the
// same bits (Note [Transform bits]); the inner loop runs over contiguous j so
// that the compiler vectorises it with the baseline instruction set.
#include "wzr_fht_cpu.h"

#include <cmath>

#include "wzr_trellis_cpu.h"

namespace wzr_cpu {

void fht_inplace(float* x, int64_t n) {
  if (n <= 0) return;
  for (int64_t h = 1; h < n; h *= 2) {
    for (int64_t i0 = 0; i0 < n; i0 += 2 * h) {
      float* __restrict lo = x + i0;
      float* __restrict hi = x + i0 + h;
      for (int64_t j = 0; j < h; ++j) {
        const float a = lo[j];
        const float b = hi[j];
        lo[j] = a + b;
        hi[j] = a - b;
      }
    }
  }
  const float r = static_cast<float>(std::sqrt(static_cast<double>(n)));
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] / r;
}

namespace {

void scalar_blockdiag_rows(float* x, int64_t rows, int64_t n, const int32_t* meta,
                           int64_t nblocks) {
  for_each_row_block(x, rows, n, meta, nblocks, fht_inplace);
}

constexpr FhtKernels kScalarFht{scalar_blockdiag_rows};

}  // namespace

const FhtKernels* scalar_fht() { return &kScalarFht; }

void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks) {
  active_records_or_auto().fht->blockdiag_rows(x, rows, n, meta, nblocks);
}

}  // namespace wzr_cpu
