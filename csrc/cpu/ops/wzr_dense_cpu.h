// Operation layer of the linear layer's product for batches above the fused
// limit (the decode-GEMM paths of wzr_path.h).
#pragma once

#include <ATen/ATen.h>

#include "wzr_path.h"

namespace wzr_ops {

// y = wscale * xr . (W1 + inv_rs2 * W2)^T as a new fp32 (B, m) tensor, for the
// fp32 (B, n) contiguous xr, on the decode-GEMM path `path` chosen for `call`
// (whose matrix units it uses).  packed1 (R1 bits) and packed2 (R2 bits,
// undefined when there is no residual stage) are contiguous int16 tensors
// the caller has checked for an (m, n) matrix.  The result does not depend
// on the number of threads.  xr must be the caller's own scratch: its memory
// may become the result's.  Returns an undefined tensor, having written
// nothing, when the float32 matrix-unit path finds a batch value outside
// the range its exact split covers; the caller then chooses again.
at::Tensor dense_linear_product(const wzr_cpu::TierRecords& tier, const LayerCall& call,
                                LayerPath path, const at::Tensor& xr, const at::Tensor& packed1,
                                int R1, const at::Tensor& packed2, int R2, double inv_rs2,
                                int64_t m, int64_t n, double wscale);

}  // namespace wzr_ops
