// The tensor operations of the trellis kernels and the controls of the
// kernel layer, shared by the Python module `_C_cpu` (wzr_bindings_cpu.cpp)
// and the `torch.ops.wzr` operators (table in wzr_op_table.cpp).  Each
// checks its arguments in a fixed order with fixed messages (wzr_checks.h)
// before any kernel runs.
#pragma once

#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <vector>

namespace wzr_ops {

// Products (wzr_products.cpp).

at::Tensor decompress(const at::Tensor& packed, int64_t m, int64_t k, bool allow_r1);
// The (32 * len(row_blocks), k) fp16 rows of the listed 32-row blocks, in
// list order (Note [Row blocks of a packed matrix] in wzr_products.cpp).
at::Tensor decompress_rows(const at::Tensor& packed, int64_t m, int64_t k,
                           const at::Tensor& row_blocks, bool allow_r1);

// matvec: x holds k values; matmul: x is (B, k) with B in 1..8.  With `out`
// the result is written (or added, with accum) into it and `out` returned.
at::Tensor matvec(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                  double wscale, const std::optional<at::Tensor>& out, bool accum);
at::Tensor matmul(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                  double wscale, const std::optional<at::Tensor>& out, bool accum);

at::Tensor blockdiag_fht(const at::Tensor& x, const at::Tensor& meta);

// The fp16 weight of every 16-bit state: a new (65536,) tensor.
at::Tensor decode_table();

// Whether the kernels take an (m, k) matrix (wzr_checks.cpp).
bool kernel_supported(int64_t m, int64_t k);

// The layer (wzr_linear.cpp); packed2 absent or with zero elements means
// one stage.
at::Tensor fused_linear(const at::Tensor& x2d, const at::Tensor& sv, const at::Tensor& su,
                        const at::Tensor& packed, const std::optional<at::Tensor>& packed2,
                        double inv_rs2, const at::Tensor& meta_n, const at::Tensor& meta_m,
                        double wscale, int64_t in_features, int64_t out_features, int64_t n_pad,
                        int64_t m_pad);

// Controls (wzr_controls.cpp).

void set_isa(const std::string& name);
std::string active_isa();
bool isa_available(const std::string& name);
std::vector<std::string> isa_names();
void set_decode_variant(const std::string& variant);
void set_matrix_units(bool on);
bool matrix_units();
// The name of the path a layer call with `batch` rows would take now.
std::string layer_path(int64_t batch, bool two_stage);

}  // namespace wzr_ops
