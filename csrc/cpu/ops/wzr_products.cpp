// Decompress, decode-matvec, decode-matmul, the Hadamard transform and the
// decode table: the tensor operations and their torch.ops.wzr kernels.
// Kernels are reached only through the active tier's records, with
// contiguous CPU data and 64-bit sizes.
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/variable.h>
#include <torch/library.h>

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "wzr_checks.h"
#include "wzr_fht_cpu.h"
#include "wzr_ops_cpu.h"
#include "wzr_trellis_cpu.h"
#include "wzr_work_share.h"

namespace wzr_ops {
namespace {

using at::Tensor;

// Note [Huge pages for a decompressed matrix]
// A decompressed matrix is usually far larger than any allocator cache, so
// at::empty hands out fresh memory and every 4 KiB page of it faults on its
// first write, inside the kernel: measured on one core, a 4096 x 4096 matrix
// (32 MiB) took ~20-30 ms of faults against ~3.5 ms of decoding.  Asking the
// kernel for transparent huge pages on the whole 2 MiB pieces of the output
// before anything touches it makes that a few large faults.  The advice is
// only a hint: where it is refused or the system does not use huge pages,
// the ordinary pages fault as before, and the memory is the same either way.
void advise_huge_pages(void* data, int64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + uintptr_t(bytes)) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Runs fn(b0, b1) over the 32-row blocks [0, m/32) of an m x k matrix in
// chunks of about 2^18 weights (a few tens of microseconds of work, at least
// one block) shared among the threads, so that the last chunk leaves little
// for the others to wait on; every block writes its own rows only, so the
// split changes no bit.
template <typename F>
void for_each_block_range(int64_t m, int64_t k, const F& fn) {
  const int64_t chunk = std::max<int64_t>(1, (int64_t(1) << 18) / (32 * k));
  share_work(m / 32, chunk, [&](const auto& take) {
    for (int64_t b0 = 0, b1 = 0; take(b0, b1);) fn(b0, b1);
  });
}

// Decode-matvec (batched == false: x is one vector of k values) and
// decode-matmul (x is (B, k), B = 1..8): the checks in order, then the
// kernel over the 32-row blocks.  Only the x and out checks differ.
Tensor product(const Tensor& x_in, const Tensor& packed_in, int64_t m, int64_t k, double wscale,
               const std::optional<Tensor>& out_opt, bool accum, bool batched) {
  OpGuard guard;  // Note [Data, not autograd]
  TORCH_CHECK(x_in.device().is_cpu() && x_in.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  check_dense(x_in, "x");
  int64_t B = 1;
  if (batched) {
    TORCH_CHECK(x_in.dim() == 2 && x_in.size(1) == k, "x must be (B, k)");
    B = x_in.size(0);
    check_fused_batch(B);
  } else {
    TORCH_CHECK(x_in.numel() == k, "x must have k elements, got ", x_in.numel());
  }
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  const Tensor x = x_in.resolve_neg().contiguous();
  check_packed_device(packed_in);
  check_dense(packed_in, "trellis_packed");
  const Tensor packed = packed_in.contiguous();
  const int R = bits_from_packed(packed, accum);
  check_geometry(m, k);
  check_rows(packed, m, k);
  wzr_cpu::init_lut();
  if (out_opt.has_value()) check_dense(*out_opt, "out");
  Tensor out = out_opt.has_value() ? *out_opt
                                   : at::empty(batched ? at::IntArrayRef{B, m} : at::IntArrayRef{m},
                                               at::TensorOptions().dtype(at::kFloat));
  TORCH_CHECK(is_plain_output(out) && out.numel() == size_product({B, m}, "the output size") &&
                  out.scalar_type() == at::kFloat && out.device().is_cpu(),
              batched ? "out must be a contiguous CPU (B, m) fp32 tensor"
                      : "out must be a contiguous CPU (m,) fp32 tensor");
  if (out_opt.has_value()) check_caller_out(out, x_in, packed_in);
  const wzr_cpu::Kernels& kern = *wzr_cpu::active_records().kernels;
  const uint16_t* pp = packed_words(packed);
  const float* xp = x.data_ptr<float>();
  // The tier's input order, written once and read by every block range
  // (Note [Arranged input]).
  Tensor arranged;
  if (kern.arrange_input) {
    arranged = at::empty({kern.arranged_floats(B, k)}, at::TensorOptions().dtype(at::kFloat));
    kern.arrange_input(xp, B, k, arranged.data_ptr<float>());
    xp = arranged.data_ptr<float>();
  }
  float* yp = out.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  for_each_block_range(m, k, [&](int64_t b0, int64_t b1) {
    if (batched) kern.matmul(pp, xp, yp, B, m, k, R, ws, accum, b0, b1);
    else kern.matvec(pp, xp, yp, m, k, R, ws, accum, b0, b1);
  });
  if (out_opt.has_value()) torch::autograd::impl::bump_version(out);
  return out;
}

}  // namespace

Tensor decompress(const Tensor& packed_in, int64_t m, int64_t k, bool allow_r1) {
  OpGuard guard;  // Note [Data, not autograd]
  int R = 0;
  const Tensor packed = checked_packed_for_decompress(packed_in, m, k, allow_r1, R);
  wzr_cpu::init_lut();
  Tensor W = at::empty({m, k}, at::TensorOptions().dtype(at::kHalf).device(at::kCPU));
  advise_huge_pages(W.data_ptr(), size_product({m, k, 2}, "the decompressed matrix"));
  const wzr_cpu::Kernels& kern = *wzr_cpu::active_records().kernels;
  kern.decompress(packed_words(packed), reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m, k,
                  R);
  return W;
}

// Note [Row blocks of a packed matrix]
// The packed words of rows [32 b, 32 b + 32) are one contiguous run of
// (k / 32) groups, itself the packed matrix of those 32 rows; decoding a
// list of such blocks is the tier's decompress on each run.  Nothing of the
// rest of the matrix is read or copied, so an embedding look-up decodes
// only the blocks holding its tokens.
Tensor decompress_rows(const Tensor& packed_in, int64_t m, int64_t k, const Tensor& row_blocks_in,
                       bool allow_r1) {
  OpGuard guard;  // Note [Data, not autograd]
  int R = 0;
  const Tensor packed = checked_packed_for_decompress(packed_in, m, k, allow_r1, R);
  TORCH_CHECK(row_blocks_in.device().is_cpu() && row_blocks_in.scalar_type() == at::kLong &&
                  row_blocks_in.dim() == 1,
              "row_blocks must be a 1-D CPU int64 tensor");
  check_dense(row_blocks_in, "row_blocks");
  const Tensor row_blocks = row_blocks_in.contiguous();
  const int64_t count = row_blocks.size(0);
  const int64_t* blocks = row_blocks.data_ptr<int64_t>();
  const int64_t nblocks = m / 32;
  for (int64_t i = 0; i < count; ++i) {
    TORCH_CHECK_INDEX(blocks[i] >= 0 && blocks[i] < nblocks, "row_blocks[", i, "] = ", blocks[i],
                      " is not a block of 32 rows of the ", m, "-row matrix (0 to ", nblocks - 1,
                      ")");
  }
  const int64_t rows = size_product({count, 32}, "the decoded rows");
  size_product({rows, k, 2}, "the decoded rows");
  Tensor W = at::empty({rows, k}, at::TensorOptions().dtype(at::kHalf).device(at::kCPU));
  if (count == 0) return W;
  wzr_cpu::init_lut();
  const wzr_cpu::Kernels& kern = *wzr_cpu::active_records().kernels;
  const uint16_t* pp = packed_words(packed);
  uint16_t* out = reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>());
  const int64_t block_words = (k / 32) * 64 * int64_t(R);
  // About 2^18 weights per chunk of work, as for the products.
  const int64_t chunk = std::max<int64_t>(1, (int64_t(1) << 18) / (32 * k));
  share_work(count, chunk, [&](const auto& take) {
    for (int64_t i0 = 0, i1 = 0; take(i0, i1);) {
      for (int64_t i = i0; i < i1; ++i)
        kern.decompress(pp + blocks[i] * block_words, out + i * 32 * k, 32, k, R);
    }
  });
  return W;
}

Tensor matvec(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale,
              const std::optional<Tensor>& out, bool accum) {
  return product(x, packed, m, k, wscale, out, accum, false);
}

Tensor matmul(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale,
              const std::optional<Tensor>& out, bool accum) {
  return product(x, packed, m, k, wscale, out, accum, true);
}

Tensor blockdiag_fht(const Tensor& x, const Tensor& meta) {
  OpGuard guard;  // Note [Data, not autograd]
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  check_dense(x, "x");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  TORCH_CHECK(is_block_table(meta),
              "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  const Tensor mc = checked_block_table(meta, x.size(1), "meta");
  Tensor out = x.resolve_neg().clone(at::MemoryFormat::Contiguous);
  wzr_cpu::blockdiag_fht_rows(out.data_ptr<float>(), out.size(0), out.size(1),
                              mc.data_ptr<int32_t>(), mc.size(0));
  return out;
}

Tensor decode_table() {
  wzr_cpu::init_lut();
  Tensor t = at::empty({65536}, at::TensorOptions().dtype(at::kHalf));
  std::memcpy(t.data_ptr<at::Half>(), wzr_cpu::g_lut16, sizeof(wzr_cpu::g_lut16));
  return t;
}

namespace {

// ---------------------------------------------------------------------------
// torch.ops.wzr kernels.

Tensor matvec_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale) {
  return matvec(x, packed, m, k, wscale, std::nullopt, false);
}

void matvec_out_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale,
                    const Tensor& out, bool accum) {
  matvec(x, packed, m, k, wscale, out, accum);
}

Tensor matmul_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale) {
  return matmul(x, packed, m, k, wscale, std::nullopt, false);
}

void matmul_out_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale,
                    const Tensor& out, bool accum) {
  matmul(x, packed, m, k, wscale, out, accum);
}

// Meta kernels: output shapes only (Note on check_all_meta in wzr_checks.h).

at::TensorOptions meta_options(at::ScalarType dtype) {
  return at::TensorOptions().dtype(dtype).device(at::kMeta);
}

Tensor decompress_meta(const Tensor& packed, int64_t m, int64_t k, bool) {
  check_all_meta("decompress", {{"packed", &packed}});
  return at::empty({m, k}, meta_options(at::kHalf));
}

Tensor decompress_rows_meta(const Tensor& packed, int64_t, int64_t k, const Tensor& row_blocks,
                            bool) {
  check_all_meta("decompress_rows", {{"packed", &packed}, {"row_blocks", &row_blocks}});
  return at::empty_symint({row_blocks.sym_size(0) * 32, c10::SymInt(k)}, meta_options(at::kHalf));
}

Tensor matvec_meta(const Tensor& x, const Tensor& packed, int64_t m, int64_t, double) {
  check_all_meta("matvec", {{"x", &x}, {"packed", &packed}});
  return at::empty({m}, meta_options(at::kFloat));
}

void matvec_out_meta(const Tensor& x, const Tensor& packed, int64_t, int64_t, double,
                     const Tensor& out, bool) {
  check_all_meta("matvec_", {{"x", &x}, {"packed", &packed}, {"out", &out}});
}

Tensor matmul_meta(const Tensor& x, const Tensor& packed, int64_t m, int64_t, double) {
  check_all_meta("matmul", {{"x", &x}, {"packed", &packed}});
  return at::empty_symint({x.sym_size(0), c10::SymInt(m)}, meta_options(at::kFloat));
}

void matmul_out_meta(const Tensor& x, const Tensor& packed, int64_t, int64_t, double,
                     const Tensor& out, bool) {
  check_all_meta("matmul_", {{"x", &x}, {"packed", &packed}, {"out", &out}});
}

Tensor hadamard_meta(const Tensor& x, const Tensor& meta) {
  check_all_meta("hadamard", {{"x", &x}, {"meta", &meta}});
  return at::empty_symint(x.sym_sizes(), meta_options(at::kFloat));
}

}  // namespace
}  // namespace wzr_ops

TORCH_LIBRARY_IMPL(wzr, CPU, m) {
  m.impl("decompress", &wzr_ops::decompress);
  m.impl("decompress_rows", &wzr_ops::decompress_rows);
  m.impl("matvec", &wzr_ops::matvec_cpu);
  m.impl("matvec_", &wzr_ops::matvec_out_cpu);
  m.impl("matmul", &wzr_ops::matmul_cpu);
  m.impl("matmul_", &wzr_ops::matmul_out_cpu);
  m.impl("hadamard", &wzr_ops::blockdiag_fht);
}

TORCH_LIBRARY_IMPL(wzr, Meta, m) {
  m.impl("decompress", &wzr_ops::decompress_meta);
  m.impl("decompress_rows", &wzr_ops::decompress_rows_meta);
  m.impl("matvec", &wzr_ops::matvec_meta);
  m.impl("matvec_", &wzr_ops::matvec_out_meta);
  m.impl("matmul", &wzr_ops::matmul_meta);
  m.impl("matmul_", &wzr_ops::matmul_out_meta);
  m.impl("hadamard", &wzr_ops::hadamard_meta);
}

// torch's fallback for lazily negated or conjugated tensors runs an operator
// that writes an argument on a resolved copy of it, then expects that copy
// back as the operator's result; the writing operators here return nothing,
// so that fallback would fail inside torch (and bring the process down).
// They skip it and see such an `out` themselves, which they refuse.
TORCH_LIBRARY_IMPL(wzr, Negative, m) {
  m.impl("matvec_", torch::CppFunction::makeFallthrough());
  m.impl("matmul_", torch::CppFunction::makeFallthrough());
}

TORCH_LIBRARY_IMPL(wzr, Conjugate, m) {
  m.impl("matvec_", torch::CppFunction::makeFallthrough());
  m.impl("matmul_", torch::CppFunction::makeFallthrough());
}
