// The fused linear layer: sign vectors, the two block-diagonal transforms
// and the product on the path chosen for the call (wzr_path.h), and its
// torch.ops.wzr kernels.
#include <torch/library.h>

#include <optional>

#include "wzr_checks.h"
#include "wzr_dense_cpu.h"
#include "wzr_fht_cpu.h"
#include "wzr_ops_cpu.h"
#include "wzr_path.h"
#include "wzr_trellis_cpu.h"
#include "wzr_work_share.h"

namespace wzr_ops {
namespace {

using at::Tensor;

// The block-diagonal transform of every row of the (rows, n) matrix x, rows
// shared among the threads (each row is transformed alone, so the bits do
// not depend on the split).
void fht_rows_parallel(float* x, int64_t rows, int64_t n, const Tensor& table) {
  const int32_t* meta = table.data_ptr<int32_t>();
  const int64_t nblocks = table.size(0);
  const wzr_cpu::FhtKernels& fht = *wzr_cpu::active_records_or_auto().fht;
  share_rows(rows, n, [&](int64_t r0, int64_t r1) {
    fht.blockdiag_rows(x + r0 * n, r1 - r0, n, meta, nblocks);
  });
}

// The product of the transformed batch xr (B, n) with the layer's weights on
// the path the call chooses (Note [Layer path order]): the fused kernels up
// to the fused limit, else a decode-GEMM path, chosen again without the
// float32 matrix-unit product when that one finds a batch value outside its
// range.
Tensor layer_product(const Tensor& xr, const Tensor& packed, const std::optional<Tensor>& packed2,
                     bool has_s2, double inv_rs2, int64_t m, int64_t n, double wscale) {
  const int64_t B = xr.size(0);
  LayerPath path =
      choose_layer_path(describe_layer_call(wzr_cpu::active_records_or_auto(), B, has_s2));
  if (path == LayerPath::kMatvec || path == LayerPath::kMatmul) {
    const bool batched = path == LayerPath::kMatmul;
    const auto run = batched ? &matmul : &matvec;
    const Tensor xin = batched ? xr : xr.view({n});
    Tensor y = run(xin, packed, m, n, wscale, std::nullopt, false).view({B, m});
    if (has_s2) run(xin, *packed2, m, n, wscale * inv_rs2, batched ? y : y.view({m}), true);
    return y;
  }
  int R1 = 0, R2 = 0;
  const Tensor p1 = checked_packed_for_decompress(packed, m, n, false, R1);
  const Tensor p2 = has_s2 ? checked_packed_for_decompress(*packed2, m, n, true, R2) : Tensor();
  // The decode-GEMM paths: the records they run on, read once (Note [Active
  // records]), also choose among them.
  const wzr_cpu::TierRecords& tier = wzr_cpu::active_records();
  LayerCall call = describe_layer_call(tier, B, has_s2);
  path = choose_layer_path(call);
  for (;;) {
    Tensor y = dense_linear_product(tier, call, path, xr, p1, R1, p2, R2, inv_rs2, m, n, wscale);
    if (y.defined()) return y;
    call.x_in_unit_range = false;
    path = choose_layer_path(call);
  }
}

}  // namespace

Tensor fused_linear(const Tensor& x2d, const Tensor& sv, const Tensor& su, const Tensor& packed,
                    const std::optional<Tensor>& packed2, double inv_rs2, const Tensor& meta_n,
                    const Tensor& meta_m, double wscale, int64_t in_features, int64_t out_features,
                    int64_t n_pad, int64_t m_pad) {
  OpGuard guard;  // Note [Data, not autograd]
  TORCH_CHECK(x2d.device().is_cpu() && x2d.dim() == 2, "x must be a CPU (B, in) tensor");
  check_dense(x2d, "x");
  TORCH_CHECK(n_pad == in_features && m_pad == out_features,
              "trellis layers are unpadded; got n_pad ", n_pad, " != in ", in_features,
              " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad, "sv/su size mismatch");
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  TORCH_CHECK(has_s2 == (inv_rs2 != 0.0), "trellis RVQ stage 2 is half-configured: packed2 is ",
              has_s2 ? "present" : "absent", " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
  const int64_t n = n_pad;
  const int64_t m = m_pad;
  // Inputs that would broadcast into a result of the wrong shape, or put a
  // non-CPU tensor under the transform, are refused here.
  TORCH_CHECK(x2d.size(1) == n, "x must have in_features = ", n, " columns, got ", x2d.size(1));
  TORCH_CHECK(sv.device().is_cpu() && su.device().is_cpu(), "sv and su must be CPU tensors");
  check_dense(sv, "sv");
  check_dense(su, "su");
  check_real(x2d, "x");
  check_real(sv, "sv");
  check_real(su, "su");
  TORCH_CHECK(is_block_table(meta_n),
              "blocks_n_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  TORCH_CHECK(is_block_table(meta_m),
              "blocks_m_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  const Tensor mn = checked_block_table(meta_n, n, "blocks_n_meta");
  const Tensor mm = checked_block_table(meta_m, m, "blocks_m_meta");

  wzr_cpu::init_lut();
  const int64_t B = x2d.size(0);
  Tensor xr = (x2d.to(at::kFloat) * sv.to(at::kFloat).reshape({n})).contiguous();
  fht_rows_parallel(xr.data_ptr<float>(), B, n, mn);
  Tensor y = layer_product(xr, packed, packed2, has_s2, inv_rs2, m, n, wscale);
  fht_rows_parallel(y.data_ptr<float>(), B, m, mm);
  y.mul_(su.to(at::kFloat).reshape({m}));
  return own_result(y);
}

namespace {

// ---------------------------------------------------------------------------
// torch.ops.wzr kernels.

// Note [Scales as tensors]: the layer keeps its two scales as 0-dim buffers
// and hands them over as tensors, so that a compiled graph never reads them
// on the Python side; they are read here as doubles.
double scale_value(const Tensor& t, const char* name) {
  TORCH_CHECK(t.numel() == 1 && !t.is_complex() && t.layout() == at::kStrided && !t.is_nested(),
              name, " must be a one-element real tensor");
  return t.item<double>();
}

Tensor fused_linear_cpu(const Tensor& x, const Tensor& sv, const Tensor& su, const Tensor& packed,
                        const std::optional<Tensor>& packed2, const Tensor& blocks_n,
                        const Tensor& blocks_m, const Tensor& wscale,
                        const Tensor& inv_resid_scale2) {
  const int64_t n = sv.numel(), m = su.numel();
  const double ws = scale_value(wscale, "wscale");
  const double irs2 = scale_value(inv_resid_scale2, "inv_resid_scale2");
  if (x.dim() == 2 && x.size(0) == 0) {
    // No rows: nothing to compute, but the layer is checked all the same
    // (the kernels refuse an empty batch, so one zero row stands in).
    fused_linear(at::zeros({1, x.size(1)}, x.options()), sv, su, packed, packed2, irs2, blocks_n,
                 blocks_m, ws, n, m, n, m);
    return at::empty({0, m}, at::TensorOptions().dtype(at::kFloat));
  }
  return fused_linear(x, sv, su, packed, packed2, irs2, blocks_n, blocks_m, ws, n, m, n, m);
}

Tensor fused_linear_meta(const Tensor& x, const Tensor& sv, const Tensor& su, const Tensor& packed,
                         const std::optional<Tensor>& packed2, const Tensor& blocks_n,
                         const Tensor& blocks_m, const Tensor& wscale,
                         const Tensor& inv_resid_scale2) {
  check_all_meta("fused_linear", {{"x", &x},
                                  {"sv", &sv},
                                  {"su", &su},
                                  {"packed", &packed},
                                  {"packed2", packed2.has_value() ? &*packed2 : nullptr},
                                  {"blocks_n", &blocks_n},
                                  {"blocks_m", &blocks_m},
                                  {"wscale", &wscale},
                                  {"inv_resid_scale2", &inv_resid_scale2}});
  return at::empty_symint({x.sym_size(0), su.sym_numel()},
                          at::TensorOptions().dtype(at::kFloat).device(at::kMeta));
}

}  // namespace
}  // namespace wzr_ops

TORCH_LIBRARY_IMPL(wzr, CPU, m) { m.impl("fused_linear", &wzr_ops::fused_linear_cpu); }

TORCH_LIBRARY_IMPL(wzr, Meta, m) { m.impl("fused_linear", &wzr_ops::fused_linear_meta); }
