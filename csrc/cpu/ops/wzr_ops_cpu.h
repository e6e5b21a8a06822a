// The tensor operations of the trellis kernels, shared by the Python module
// `_C_cpu` (wzr_bindings_cpu.cpp) and the `torch.ops.wzr` operators
// (wzr_ops_cpu.cpp).  Each checks its arguments in a fixed order with fixed
// messages before any kernel runs; see wzr_bindings_cpu.cpp.
#pragma once

#include <ATen/ATen.h>

#include <optional>

namespace wzr_ops {

at::Tensor decompress(const at::Tensor& packed, int64_t m, int64_t k, bool allow_r1);

// matvec: x holds k values; matmul: x is (B, k) with B in 1..8.  With `out`
// the result is written (or added, with accum) into it and `out` returned.
at::Tensor matvec(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                  double wscale, const std::optional<at::Tensor>& out, bool accum);
at::Tensor matmul(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                  double wscale, const std::optional<at::Tensor>& out, bool accum);

// The whole layer; packed2 absent or with zero elements means one stage.
at::Tensor fused_linear(const at::Tensor& x2d, const at::Tensor& sv, const at::Tensor& su,
                        const at::Tensor& packed, const std::optional<at::Tensor>& packed2,
                        double inv_rs2, const at::Tensor& meta_n, const at::Tensor& meta_m,
                        double wscale, int64_t in_features, int64_t out_features,
                        int64_t n_pad, int64_t m_pad);

at::Tensor blockdiag_fht(const at::Tensor& x, const at::Tensor& meta);

}  // namespace wzr_ops
