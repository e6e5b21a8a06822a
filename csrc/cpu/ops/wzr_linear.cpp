// The fused linear layer: sign vectors, the two block-diagonal transforms
// and the product on the path chosen for the call (wzr_path.h), and its
// torch.ops.wzr kernels.
#include <torch/library.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "wzr_checks.h"
#include "wzr_dense_cpu.h"
#include "wzr_fht_cpu.h"
#include "wzr_ops_cpu.h"
#include "wzr_path.h"
#include "wzr_scratch.h"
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
  check_stage2(has_s2, inv_rs2);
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

// Note [Layer call]
// The operator behind TrellisLinear.forward, in one pass over the batch and
// without tensor operations between the steps: the input rows are
// multiplied by sv and zero-extended to the kernels' multiple of 64 into
// kept scratch (wzr_scratch.h), transformed there, multiplied (stage 1,
// then stage 2 added) into the result or, for a padded output, into
// scratch, transformed, and multiplied by su with the bias added.  Each step
// does the same float operations in the same order as the separate
// operators (hadamard, matvec/matmul, the tensor products), so the bits are
// the same.  Batches beyond the fused kernels' limit go to layer_product
// with tensors; there the allocations cost nothing next to the product.
//
// A layer whose features are not the kernels' multiples holds its packed
// words for the padded matrix: padded_out = out rounded up to 32 rows,
// padded_in = in rounded up to 64 columns.  The zeros added to the input
// stay zero through the input transform (its blocks cover in only), so the
// padded columns of the weights never count, and the padded output rows are
// dropped before the output transform.

// The value of a 0-dim scale tensor, read in place when it is a CPU double
// (the layer's buffers), else through item().
double scale_value(const Tensor& t, const char* name) {
  TORCH_CHECK(t.numel() == 1 && !t.is_complex() && t.layout() == at::kStrided && !t.is_nested(),
              name, " must be a one-element real tensor");
  if (t.device().is_cpu() && t.scalar_type() == at::kDouble && t.has_storage() &&
      !t.key_set().has(c10::DispatchKey::Python) && !t.is_neg())
    return *t.const_data_ptr<double>();
  return t.item<double>();
}

// The n values of a real CPU vector as contiguous fp32: the tensor itself
// when it is one already (the layer's buffers), else a converted copy.
Tensor vector_arg(const Tensor& t, int64_t n, const char* name) {
  TORCH_CHECK(t.device().is_cpu(), name, " must be a CPU tensor, got device ", t.device());
  check_dense(t, name);
  check_real(t, name);
  TORCH_CHECK(t.numel() == n, name, " must hold ", n, " values, got ", t.numel());
  if (t.scalar_type() == at::kFloat && t.is_contiguous() && !t.is_neg()) return t;
  return t.to(at::kFloat).resolve_neg().reshape({n}).contiguous();
}

// The contiguous packed words of one stage of the padded (m, n) matrix, and
// its bits per weight.
Tensor checked_stage(const Tensor& packed_in, int64_t m, int64_t n, bool residual, int& R) {
  check_packed_device(packed_in);
  TORCH_CHECK(packed_in.scalar_type() == at::kShort, "trellis_packed must be int16");
  check_dense(packed_in, "trellis_packed");
  Tensor packed = packed_in.contiguous();
  R = bits_from_packed(packed, residual);
  check_rows(packed, m, n);
  return packed;
}

// A block table read into `copy` (which the transform then uses, so that
// nothing can change it after the check) and checked against rows of n.
struct TableCopy {
  static constexpr int64_t kInline = 64;
  int32_t inline_rows[4 * kInline];
  std::vector<int32_t> heap;
  const int32_t* data = nullptr;
  int64_t nblocks = 0;

  TableCopy(const Tensor& meta, int64_t n, const char* name) {
    TORCH_CHECK(is_block_table(meta), name,
                " must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
    check_dense(meta, name);
    nblocks = meta.size(0);
    int32_t* dst = inline_rows;
    if (nblocks > kInline) {
      heap.resize(size_t(size_product({nblocks, 4}, "the block table")));
      dst = heap.data();
    }
    const Tensor src = meta.contiguous();
    if (nblocks > 0) std::memcpy(dst, src.const_data_ptr<int32_t>(), size_t(nblocks) * 16);
    check_block_rows(dst, nblocks, n, name);
    data = dst;
  }
};

constexpr int64_t kAlignFloats = 16;  // 64 bytes
int64_t aligned_floats(int64_t n) { return (n + kAlignFloats - 1) / kAlignFloats * kAlignFloats; }

// The product of the B transformed rows xr (row stride n) with both stages on
// the fused kernels, into y (row stride m): arranged once, then the 32-row
// blocks shared among the threads as the matvec/matmul operators share them.
void fused_product(const wzr_cpu::Kernels& kern, const float* xr, float* xa, float* y, int64_t B,
                   int64_t m, int64_t n, const uint16_t* p1, int R1, const uint16_t* p2, int R2,
                   double wscale, double inv_rs2) {
  const float* xp = xr;
  if (kern.arrange_input) {
    kern.arrange_input(xr, B, n, xa);
    xp = xa;
  }
  const float ws1 = static_cast<float>(wscale);
  const float ws2 = static_cast<float>(wscale * inv_rs2);
  const int64_t chunk = std::max<int64_t>(1, (int64_t(1) << 18) / (32 * n));
  for (int stage = 0; stage < (p2 != nullptr ? 2 : 1); ++stage) {
    const uint16_t* pp = stage == 0 ? p1 : p2;
    const int R = stage == 0 ? R1 : R2;
    const float ws = stage == 0 ? ws1 : ws2;
    const bool accum = stage == 1;
    share_work(m / 32, chunk, [&](const auto& take) {
      for (int64_t b0 = 0, b1 = 0; take(b0, b1);) {
        if (B == 1) kern.matvec(pp, xp, y, m, n, R, ws, accum, b0, b1);
        else kern.matmul(pp, xp, y, B, m, n, R, ws, accum, b0, b1);
      }
    });
  }
}

Tensor layer_forward(const Tensor& x, const Tensor& sv, const Tensor& su, const Tensor& packed,
                     const std::optional<Tensor>& packed2, const Tensor& blocks_n,
                     const Tensor& blocks_m, const Tensor& wscale, const Tensor& inv_resid_scale2,
                     const std::optional<Tensor>& bias) {
  OpGuard guard;  // Note [Data, not autograd]
  TORCH_CHECK(x.device().is_cpu() && x.dim() >= 1, "x must be a CPU (..., in) tensor");
  check_dense(x, "x");
  check_real(x, "x");
  const int64_t n = sv.numel(), m = su.numel();
  TORCH_CHECK(n > 0 && m > 0, "sv and su must not be empty");
  TORCH_CHECK(x.size(-1) == n, "x must have in_features = ", n, " columns, got ", x.size(-1));
  const Tensor svf = vector_arg(sv, n, "sv");
  const Tensor suf = vector_arg(su, m, "su");
  const bool has_bias = bias.has_value() && bias->defined();
  const Tensor bf = has_bias ? vector_arg(*bias, m, "bias") : Tensor();
  const double ws = scale_value(wscale, "wscale");
  const double inv_rs2 = scale_value(inv_resid_scale2, "inv_resid_scale2");
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  check_stage2(has_s2, inv_rs2);
  // The padded matrix the packed words hold (Note [Layer call]).
  TORCH_CHECK(size_fits({n + 63}) && size_fits({m + 31}), "layer features too large");
  const int64_t n_p = (n + 63) / 64 * 64, m_p = (m + 31) / 32 * 32;
  check_geometry(m_p, n_p);
  int R1 = 0, R2 = 0;
  const Tensor p1 = checked_stage(packed, m_p, n_p, false, R1);
  const Tensor p2 = has_s2 ? checked_stage(*packed2, m_p, n_p, true, R2) : Tensor();
  const TableCopy tn(blocks_n, n, "blocks_n_meta");
  const TableCopy tm(blocks_m, m, "blocks_m_meta");

  // Every leading dimension of x is a row of the batch.
  const int64_t B = x.numel() / n;
  std::vector<int64_t> out_sizes(x.sizes().begin(), x.sizes().end());
  out_sizes.back() = m;
  TORCH_CHECK(size_fits({B, m}), "the output size overflows 64-bit sizes");
  Tensor out = at::empty(out_sizes, at::TensorOptions().dtype(at::kFloat));
  if (B == 0) return out;
  wzr_cpu::init_lut();
  const Tensor xf = (x.scalar_type() == at::kFloat ? x.resolve_neg() : x.to(at::kFloat))
                        .contiguous()
                        .view({B, n});
  const float* xs = xf.const_data_ptr<float>();
  const float* svp = svf.const_data_ptr<float>();
  const float* sup = suf.const_data_ptr<float>();
  const float* bp = has_bias ? bf.const_data_ptr<float>() : nullptr;
  float* yp = out.data_ptr<float>();
  const wzr_cpu::FhtKernels& fht = *wzr_cpu::active_records_or_auto().fht;

  // sv * x, zero-extended to n_p columns, into xr.
  auto signed_rows = [&](float* xr) {
    for (int64_t b = 0; b < B; ++b) {
      const float* src = xs + b * n;
      float* dst = xr + b * n_p;
      for (int64_t i = 0; i < n; ++i) dst[i] = src[i] * svp[i];
      for (int64_t i = n; i < n_p; ++i) dst[i] = 0.0f;
    }
    share_rows(B, n_p, [&](int64_t r0, int64_t r1) {
      fht.blockdiag_rows(xr + r0 * n_p, r1 - r0, n_p, tn.data, tn.nblocks);
    });
  };
  // The product z (row stride m_p) to the output: padded rows dropped,
  // transformed, times su, plus the bias.
  auto finish = [&](const float* z) {
    if (z != yp)
      for (int64_t b = 0; b < B; ++b) std::memcpy(yp + b * m, z + b * m_p, size_t(m) * 4);
    share_rows(B, m, [&](int64_t r0, int64_t r1) {
      fht.blockdiag_rows(yp + r0 * m, r1 - r0, m, tm.data, tm.nblocks);
    });
    for (int64_t b = 0; b < B; ++b) {
      float* row = yp + b * m;
      for (int64_t j = 0; j < m; ++j) row[j] = row[j] * sup[j];
      if (bp != nullptr)
        for (int64_t j = 0; j < m; ++j) row[j] = row[j] + bp[j];
    }
  };

  const LayerPath path =
      choose_layer_path(describe_layer_call(wzr_cpu::active_records_or_auto(), B, has_s2));
  if (path == LayerPath::kMatmul) check_fused_batch(B);
  if (path == LayerPath::kMatvec || path == LayerPath::kMatmul) {
    const wzr_cpu::Kernels& kern = *wzr_cpu::active_records().kernels;
    const int64_t xr_floats = aligned_floats(size_product({B, n_p}, "the input rows"));
    const int64_t xa_floats = kern.arrange_input ? aligned_floats(kern.arranged_floats(B, n_p)) : 0;
    const int64_t z_floats = m_p != m ? size_product({B, m_p}, "the product rows") : 0;
    Tensor keep;
    float* scratch = static_cast<float*>(thread_scratch(
        kBatchSlot, size_t(size_product({xr_floats + xa_floats + z_floats, 4}, "the scratch")),
        &keep));
    float* xr = scratch;
    float* xa = scratch + xr_floats;
    float* z = m_p != m ? xa + xa_floats : yp;
    signed_rows(xr);
    fused_product(kern, xr, xa, z, B, m_p, n_p, packed_words(p1), R1,
                  has_s2 ? packed_words(p2) : nullptr, R2, ws, inv_rs2);
    finish(z);
    return out;
  }
  Tensor xr = at::empty({B, n_p}, at::TensorOptions().dtype(at::kFloat));
  signed_rows(xr.data_ptr<float>());
  const Tensor z = layer_product(xr, p1, has_s2 ? std::optional<Tensor>(p2) : std::nullopt, has_s2,
                                 inv_rs2, m_p, n_p, ws)
                       .contiguous();
  finish(z.const_data_ptr<float>());
  return out;
}

Tensor fused_linear_cpu(const Tensor& x, const Tensor& sv, const Tensor& su, const Tensor& packed,
                        const std::optional<Tensor>& packed2, const Tensor& blocks_n,
                        const Tensor& blocks_m, const Tensor& wscale,
                        const Tensor& inv_resid_scale2, const std::optional<Tensor>& bias) {
  return layer_forward(x, sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2,
                       bias);
}

Tensor fused_linear_meta(const Tensor& x, const Tensor& sv, const Tensor& su, const Tensor& packed,
                         const std::optional<Tensor>& packed2, const Tensor& blocks_n,
                         const Tensor& blocks_m, const Tensor& wscale,
                         const Tensor& inv_resid_scale2, const std::optional<Tensor>& bias) {
  check_all_meta("fused_linear", {{"x", &x},
                                  {"sv", &sv},
                                  {"su", &su},
                                  {"packed", &packed},
                                  {"packed2", packed2.has_value() ? &*packed2 : nullptr},
                                  {"blocks_n", &blocks_n},
                                  {"blocks_m", &blocks_m},
                                  {"wscale", &wscale},
                                  {"inv_resid_scale2", &inv_resid_scale2},
                                  {"bias", bias.has_value() ? &*bias : nullptr}});
  TORCH_CHECK(x.dim() >= 1, "x must be a (..., in) tensor");
  std::vector<c10::SymInt> sizes(x.sym_sizes().begin(), x.sym_sizes().end());
  sizes.back() = su.sym_numel();
  return at::empty_symint(sizes, at::TensorOptions().dtype(at::kFloat).device(at::kMeta));
}

}  // namespace
}  // namespace wzr_ops

TORCH_LIBRARY_IMPL(wzr, CPU, m) { m.impl("fused_linear", &wzr_ops::fused_linear_cpu); }

TORCH_LIBRARY_IMPL(wzr, Meta, m) { m.impl("fused_linear", &wzr_ops::fused_linear_meta); }
