// Operation layer of the linear layer's product for batches above the fused
// limit (the decode-GEMM path).
#pragma once

#include <ATen/ATen.h>

namespace wzr_ops {

// y = wscale * xr . (W1 + inv_rs2 * W2)^T as a new fp32 (B, m) tensor, for the
// fp32 (B, n) contiguous xr.  packed1 (R1 bits) and packed2 (R2 bits,
// undefined when there is no residual stage) are contiguous int16 tensors
// the caller has checked for an (m, n) matrix.  Under the "medium" float32
// matmul precision the products run in bfloat16 (see the README).  The
// result does not depend on the number of threads.  xr must be the caller's
// own scratch: its memory may become the result's.
at::Tensor dense_linear_product(const at::Tensor& xr, const at::Tensor& packed1, int R1,
                                const at::Tensor& packed2, int R2, double inv_rs2, int64_t m,
                                int64_t n, double wscale);

}  // namespace wzr_ops
