// Orthonormal fast Walsh-Hadamard transform and its block-diagonal
// application to the rows of a row-major float matrix.
#pragma once

#include <cstdint>

namespace wzr_cpu {

// Replaces x[0..n-1] by its orthonormal Hadamard transform (Sylvester
// order): butterflies stage by stage, then a true division by the float
// nearest to sqrt(n).  n must be a power of two; n <= 0 does nothing.
void fht_inplace(float* x, int64_t n);

// For every row r < rows and every block b < nblocks of meta (rows of
// {offset, bs, log_bs, pad}), transforms x[r*n + offset .. + bs) in place.
// Precondition (checked by the operation layer): every block has
// 0 <= offset, bs a power of two and offset + bs <= n.
void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks);

}  // namespace wzr_cpu
