// Python operation layer of the trellis kernels: tensor checks in a fixed
// order with fixed messages, output choice, the 32-row-block thread split,
// and the fused linear layer.  Kernels are reached only through the active
// tier's Kernels record, with contiguous CPU data and 64-bit sizes.
#include <ATen/Parallel.h>
#include <ATen/MemoryOverlap.h>
#include <torch/csrc/autograd/variable.h>
#include <torch/extension.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "wzr_dense_cpu.h"
#include "wzr_fht_cpu.h"
#include "wzr_trellis_cpu.h"

namespace {

using at::Tensor;

// Note [Data, not autograd]
// The operations compute on tensor data: they record no autograd graph for
// their intermediates or results (every entry opens a NoGradGuard), and an
// output written in place gets its version counter bumped, so autograd
// notices that a tensor it saved has changed.  Differentiable wrappers live
// in the Python package.

// ---------------------------------------------------------------------------
// Shared checks.

int bits_from_packed(const Tensor& packed, bool allow_r1) {
  // The column count carries R, since each packed row is 16*R int16 words. R comes from a
  // truncating division, so 40 columns give R = 2 and pass the range check; the exact-multiple
  // check below then refuses them because 16*2 is 32.
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int64_t cols = packed.size(1);
  const int64_t R = cols / 16;
  // R = 1 is accepted only where the caller allows it. The matvec and matmul entries pass their
  // accum flag here, so a 16-column tensor is valid as an accumulated second stage but not as a
  // first stage.
  const int64_t lowest = allow_r1 ? 1 : 2;
  TORCH_CHECK(R >= lowest && R <= 4, "trellis CPU kernel supports R (bits/weight) ", lowest,
              "-4, got ", R);
  TORCH_CHECK(cols == 16 * R, "trellis_packed columns must be a multiple of 16");
  return static_cast<int>(R);
}

// The rule behind the 32-row thread blocks and the exact 16 x 16 tile counts. Zero and negative
// sizes fail explicitly, because 0 % 32 == 0 would let them through. It returns a bool instead of
// raising, and Python can call it to test a geometry first.
bool kernel_supported(int64_t m, int64_t k) {
  return m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0;
}

// The geometry check, then a guard that every size derived from (m, k) fits
// in int64: m*k*4 bytes bounds the packed row count and word count, the B*m
// outputs (B <= 8 < 16*k) and the m*k decompressed halves.
void check_geometry(int64_t m, int64_t k) {
  TORCH_CHECK(kernel_supported(m, k), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (",
              m, ", ", k, ")");
  // The builtins report overflow instead of wrapping. The second product runs only if the first
  // one fitted, so elems is valid when it is used.
  int64_t elems = 0, bytes = 0;
  const bool overflow =
      __builtin_mul_overflow(m, k, &elems) || __builtin_mul_overflow(elems, int64_t(4), &bytes);
  TORCH_CHECK(!overflow, "trellis geometry (", m, ", ", k,
              ") is too large: m*k overflows 64-bit sizes");
}

// Expects check_geometry to have passed: only then are both divisions exact and the product free
// of overflow. For example, m = 32 and k = 64 need 2*4 = 8 rows, one per 16 x 16 tile.
void check_rows(const Tensor& packed, int64_t m, int64_t k) {
  const int64_t rows = (m / 16) * (k / 16);
  TORCH_CHECK(packed.size(0) == rows, "trellis_packed rows ", packed.size(0),
              " != (m/16)*(k/16)");
}

void check_packed_device(const Tensor& packed) {
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
}

// data_ptr<int16_t>() raises when the tensor has another dtype, and for matvec and matmul this is
// the only dtype check on the packed words. The pointer is borrowed, so the tensor must stay alive
// and contiguous while a kernel reads it. Unsigned words let the bits be shifted without sign
// extension.
const uint16_t* packed_words(const Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

// ---------------------------------------------------------------------------
// Decompress.

// The checks of the decompress operation, in order; returns the contiguous
// packed tensor and sets R.
Tensor checked_packed_for_decompress(const Tensor& packed_in, int64_t m, int64_t k,
                                     bool allow_r1, int& R) {
  // The device is checked before contiguous(), so a tensor on another device is refused before any
  // copy is made. check_rows comes last because it relies on the geometry being valid.
  check_packed_device(packed_in);
  TORCH_CHECK(packed_in.scalar_type() == at::kShort, "trellis_packed must be int16");
  Tensor packed = packed_in.contiguous();
  R = bits_from_packed(packed, allow_r1);
  check_geometry(m, k);
  check_rows(packed, m, k);
  return packed;
}

Tensor decompress_trellis_3inst_cpu(const Tensor& packed_in, int64_t m, int64_t k,
                                    bool allow_r1) {
  at::NoGradGuard no_grad;  // Note [Data, not autograd]
  int R = 0;
  const Tensor packed = checked_packed_for_decompress(packed_in, m, k, allow_r1, R);
  // The table has to be filled before a kernel runs, so each entry that reaches a kernel calls
  // this first.
  wzr_cpu::init_lut();
  Tensor W = at::empty({m, k}, at::TensorOptions().dtype(at::kHalf).device(at::kCPU));
  const wzr_cpu::Kernels& kern = wzr_cpu::active();
  // The kernel gets the fp16 output as raw 16-bit patterns and fills all m*k of them in this one
  // call. W starts uninitialised, so no element may be skipped.
  kern.decompress(packed_words(packed), reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m,
                  k, R);
  return W;
}

// ---------------------------------------------------------------------------
// Decode-matvec and decode-matmul.

// A strided, contiguous tensor whose memory holds its values as they are
// (no lazily negated view), so the kernels can write it directly.
bool is_plain_output(const Tensor& out) {
  // The layout is tested first, since contiguity only makes sense for strided tensors. Shape,
  // dtype and device are left to the caller's own check.
  return out.layout() == at::kStrided && out.is_contiguous() && !out.is_neg();
}

// A caller's output that shares memory with an input would be read after it
// was written; refuse it rather than return a result that depends on timing.
// One that requires grad cannot be overwritten behind autograd's back.
void check_caller_out(const Tensor& out, const Tensor& x, const Tensor& packed) {
  // Only a definite "No" passes; partial, full and undecidable overlap are all refused. The
  // callers pass x and packed after contiguous(), so the test covers the memory the kernel really
  // reads, which may be a copy of what the user gave.
  TORCH_CHECK(at::get_overlap_status(out, x) == at::MemOverlapStatus::No &&
                  at::get_overlap_status(out, packed) == at::MemOverlapStatus::No,
              "out must not share memory with x or trellis_packed");
  TORCH_CHECK(!out.requires_grad(), "out must not require grad");
}

// Runs fn(b0, b1) over the 32-row blocks [0, m/32), one block per grain.
template <typename F>
void for_each_block_range(int64_t m, const F& fn) {
  // The ranges are disjoint and together cover every block, and a block is never split between
  // threads. With m = 96 there are 3 blocks, so at most three tasks run however many threads
  // exist.
  at::parallel_for(0, m / 32, 1, [&](int64_t b0, int64_t b1) { fn(b0, b1); });
}

Tensor matvec_trellis_3inst_cpu(const Tensor& x_in, const Tensor& packed_in, int64_t m,
                                int64_t k, double wscale, std::optional<Tensor> out_opt,
                                bool accum) {
  at::NoGradGuard no_grad;  // Note [Data, not autograd]
  TORCH_CHECK(x_in.device().is_cpu() && x_in.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  // Only the element count is tested, so (k,) and (1, k) are both accepted; the kernel sees a flat
  // array of k floats.
  TORCH_CHECK(x_in.numel() == k, "x must have k elements, got ", x_in.numel());
  // Without this check, accumulation would add to the uninitialised memory that at::empty returns
  // below.
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  // contiguous() alone keeps a lazily negated view as it is, and the raw pointer taken below would
  // then read values with the wrong sign. resolve_neg() writes the negation out first.
  const Tensor x = x_in.resolve_neg().contiguous();
  check_packed_device(packed_in);
  const Tensor packed = packed_in.contiguous();
  const int R = bits_from_packed(packed, accum);
  check_geometry(m, k);
  check_rows(packed, m, k);
  wzr_cpu::init_lut();
  // Copying the Tensor handle shares storage, so writes through yp land in the caller's own
  // memory. The checks that follow must therefore finish before the kernel starts.
  Tensor out = out_opt.has_value() ? *out_opt
                                   : at::empty({m}, at::TensorOptions().dtype(at::kFloat));
  TORCH_CHECK(is_plain_output(out) && out.numel() == m && out.scalar_type() == at::kFloat &&
                  out.device().is_cpu(),
              "out must be a contiguous CPU (m,) fp32 tensor");
  if (out_opt.has_value()) check_caller_out(out, x, packed);
  const wzr_cpu::Kernels& kern = wzr_cpu::active();
  const uint16_t* pp = packed_words(packed);
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  // All tasks share the same input and output pointers and differ only in their block range. The
  // lambda captures by reference, which holds because parallel_for returns only after every task
  // is done.
  for_each_block_range(m, [&](int64_t b0, int64_t b1) {
    kern.matvec(pp, xp, yp, m, k, R, ws, accum, b0, b1);
  });
  // Only a caller's tensor can already have been saved by autograd; a freshly allocated result has
  // no earlier version to invalidate.
  if (out_opt.has_value()) torch::autograd::impl::bump_version(out);
  return out;
}

Tensor matmul_trellis_3inst_cpu(const Tensor& x_in, const Tensor& packed_in, int64_t m,
                                int64_t k, double wscale, std::optional<Tensor> out_opt,
                                bool accum) {
  at::NoGradGuard no_grad;  // Note [Data, not autograd]
  TORCH_CHECK(x_in.device().is_cpu() && x_in.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x_in.dim() == 2 && x_in.size(1) == k, "x must be (B, k)");
  const int64_t B = x_in.size(0);
  // The lower bound also refuses an empty batch. The upper bound is fixed here and does not follow
  // the environment setting read by cpu_batch_max().
  TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
              "); larger batches take the dense-transient path");
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  const Tensor x = x_in.resolve_neg().contiguous();
  check_packed_device(packed_in);
  const Tensor packed = packed_in.contiguous();
  const int R = bits_from_packed(packed, accum);
  check_geometry(m, k);
  check_rows(packed, m, k);
  wzr_cpu::init_lut();
  Tensor out = out_opt.has_value() ? *out_opt
                                   : at::empty({B, m}, at::TensorOptions().dtype(at::kFloat));
  TORCH_CHECK(is_plain_output(out) && out.numel() == B * m && out.scalar_type() == at::kFloat &&
                  out.device().is_cpu(),
              "out must be a contiguous CPU (B, m) fp32 tensor");
  if (out_opt.has_value()) check_caller_out(out, x, packed);
  const wzr_cpu::Kernels& kern = wzr_cpu::active();
  const uint16_t* pp = packed_words(packed);
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  // Threads divide the m output features, not the batch: each task handles its blocks for all B
  // rows, so even B = 2 can use many threads.
  for_each_block_range(m, [&](int64_t b0, int64_t b1) {
    kern.matmul(pp, xp, yp, B, m, k, R, ws, accum, b0, b1);
  });
  if (out_opt.has_value()) torch::autograd::impl::bump_version(out);
  return out;
}

// ---------------------------------------------------------------------------
// Block tables of the Hadamard transform.

// Every block must lie inside a row of n values and have a power-of-two
// size; anything else would make the transform touch memory outside a row.
// log_bs and pad are not read.
void check_block_contents(const Tensor& meta, int64_t n, const char* name) {
  // The table is read through a raw pointer with four int32 values per block, so callers must pass
  // it through is_block_table and contiguous() first. A table with no blocks passes.
  const int32_t* t = meta.data_ptr<int32_t>();
  const int64_t nblocks = meta.size(0);
  for (int64_t b = 0; b < nblocks; ++b) {
    // Widening to 64 bits before adding keeps off + bs from overflowing for any int32 entries.
    const int64_t off = t[4 * b];
    const int64_t bs = t[4 * b + 1];
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 64 & 63 is 0,
    // but 48 & 47 is 32. In a row of 96 values, offset 64 with bs 32 ends exactly at 96 and fits,
    // while bs 64 would end at 128 and is refused.
    const bool pow2 = bs >= 1 && (bs & (bs - 1)) == 0;
    TORCH_CHECK(off >= 0 && pow2 && off + bs <= n, name, " block ", b, " {offset ", off, ", bs ",
                bs, "} does not fit a row of ", n,
                " values (need offset >= 0, bs a power of two, offset + bs <= ", n, ")");
  }
}

bool is_block_table(const Tensor& meta) {
  // The dimension test must precede size(1), which raises on a tensor with fewer than two
  // dimensions. The short-circuit lets callers report their own message instead.
  return meta.scalar_type() == at::kInt && meta.dim() == 2 && meta.size(1) == 4 &&
         meta.device().is_cpu();
}

// ---------------------------------------------------------------------------
// Fused linear layer.

int64_t cpu_batch_max() {
  // The environment is read once, on the first call, and later changes have no effect. An unset
  // variable gives 8; "0", a negative number or text without leading digits gives 1, so a single
  // row always takes the matvec path.
  static const int64_t limit = [] {
    const char* env = std::getenv("WZR_TRELLIS_CPU_BATCH_MAX");
    if (env == nullptr) return int64_t(8);
    const long long v = std::strtoll(env, nullptr, 10);
    return v < 1 ? int64_t(1) : int64_t(v);
  }();
  return limit;
}

Tensor fused_linear_impl(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                         const Tensor& packed, const std::optional<Tensor>& packed2,
                         double inv_rs2, const Tensor& meta_n, const Tensor& meta_m, double wscale,
                         int64_t in_features, int64_t out_features, int64_t n_pad,
                         int64_t m_pad) {
  at::NoGradGuard no_grad;  // Note [Data, not autograd]
  TORCH_CHECK(x2d.device().is_cpu() && x2d.dim() == 2, "x must be a CPU (B, in) tensor");
  TORCH_CHECK(n_pad == in_features && m_pad == out_features,
              "trellis layers are unpadded; got n_pad ", n_pad, " != in ", in_features,
              " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad, "sv/su size mismatch");
  // An absent tensor and an empty one both mean that there is no second stage. The scale must
  // agree: it has to be zero exactly when the stage is missing.
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  TORCH_CHECK(has_s2 == (inv_rs2 != 0.0),
              "trellis RVQ stage 2 is half-configured: packed2 is ",
              has_s2 ? "present" : "absent", " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
  const int64_t n = n_pad;
  const int64_t m = m_pad;
  // Inputs that would broadcast into a result of the wrong shape, or put a
  // non-CPU tensor under the transform, are refused here.
  TORCH_CHECK(x2d.size(1) == n, "x must have in_features = ", n, " columns, got ", x2d.size(1));
  TORCH_CHECK(sv.device().is_cpu() && su.device().is_cpu(), "sv and su must be CPU tensors");
  TORCH_CHECK(is_block_table(meta_n),
              "blocks_n_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  TORCH_CHECK(is_block_table(meta_m),
              "blocks_m_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  // Keep these contiguous copies for both the check and the transform, so that the entries
  // validated are the very ones used.
  const Tensor mn = meta_n.contiguous();
  const Tensor mm = meta_m.contiguous();
  check_block_contents(mn, n, "blocks_n_meta");
  check_block_contents(mm, m, "blocks_m_meta");

  wzr_cpu::init_lut();
  const int64_t B = x2d.size(0);
  // The product is a new tensor, so the in-place transform below cannot alter the caller's x.
  // reshape({n}) flattens sv, as an (n, 1) shape would otherwise broadcast against the batch.
  // contiguous() then ensures that rows lie one after another, even when x was a transposed view.
  Tensor xr = (x2d.to(at::kFloat) * sv.to(at::kFloat).reshape({n})).contiguous();
  wzr_cpu::blockdiag_fht_rows(xr.data_ptr<float>(), B, n, mn.data_ptr<int32_t>(), mn.size(0));

  Tensor y;
  if (B <= cpu_batch_max()) {
    // Stage 2 is decoded at its own scale and added to stage 1. With wscale 0.5 and inv_rs2 0.25,
    // its contribution is scaled by 0.125.
    const double ws2 = wscale * inv_rs2;
    if (B == 1) {
      const Tensor xv = xr.view({n});
      y = matvec_trellis_3inst_cpu(xv, packed, m, n, wscale, std::nullopt, false).view({1, m});
      // y.view({m}) shares y's memory, so accumulating into it updates y and the returned handle
      // can be dropped. Stage 1 must run first because it initialises that memory.
      if (has_s2) matvec_trellis_3inst_cpu(xv, *packed2, m, n, ws2, y.view({m}), true);
    } else {
      y = matmul_trellis_3inst_cpu(xr, packed, m, n, wscale, std::nullopt, false);
      if (has_s2) matmul_trellis_3inst_cpu(xr, *packed2, m, n, ws2, y, true);
    }
  } else {
    // Larger batches go through the dense product, which bypasses the matvec and matmul checks, so
    // both packed tensors are validated here. R = 1 is again allowed only for stage 2. Without
    // that stage, p2 stays undefined and R2 stays 0.
    int R1 = 0, R2 = 0;
    const Tensor p1 = checked_packed_for_decompress(packed, m, n, false, R1);
    const Tensor p2 = has_s2 ? checked_packed_for_decompress(*packed2, m, n, true, R2) : Tensor();
    // The two scales are passed separately here, unlike the small-batch path, which multiplies
    // them beforehand.
    y = wzr_ops::dense_linear_product(xr, p1, R1, p2, R2, inv_rs2, m, n, wscale);
  }
  // The output side mirrors the input side in reverse order: the input is scaled by sv and then
  // transformed, while the product is transformed first and then scaled by su. Swapping these two
  // steps would change the result.
  wzr_cpu::blockdiag_fht_rows(y.data_ptr<float>(), B, m, mm.data_ptr<int32_t>(), mm.size(0));
  y.mul_(su.to(at::kFloat).reshape({m}));
  return y;
}

Tensor fused_linear_trellis_3inst_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                      const Tensor& packed, const Tensor& meta_n,
                                      const Tensor& meta_m, double wscale, int64_t in_features,
                                      int64_t out_features, int64_t n_pad, int64_t m_pad) {
  // No second tensor together with a zero scale satisfies the stage-2 consistency check, so this
  // entry always runs a single stage.
  return fused_linear_impl(x2d, sv, su, packed, std::nullopt, 0.0, meta_n, meta_m, wscale,
                           in_features, out_features, n_pad, m_pad);
}

Tensor fused_linear_trellis_3inst_rvq2_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                           const Tensor& packed, const Tensor& packed2,
                                           const Tensor& meta_n, const Tensor& meta_m,
                                           double wscale, double inv_resid_scale2,
                                           int64_t in_features, int64_t out_features,
                                           int64_t n_pad, int64_t m_pad) {
  // An empty packed2 with a zero scale is accepted and gives the single-stage result; setting only
  // one of the two raises.
  return fused_linear_impl(x2d, sv, su, packed, packed2, inv_resid_scale2, meta_n, meta_m,
                           wscale, in_features, out_features, n_pad, m_pad);
}

// ---------------------------------------------------------------------------
// Table and transform operations.

Tensor lut_cpu() {
  wzr_cpu::init_lut();
  Tensor t = at::empty({65536}, at::TensorOptions().dtype(at::kHalf));
  // The length is the table's own size, so it must stay equal to the 65536 halves (131072 bytes)
  // allocated above. Python gets a copy and cannot alter the table the kernels use.
  std::memcpy(t.data_ptr<at::Half>(), wzr_cpu::g_lut16, sizeof(wzr_cpu::g_lut16));
  return t;
}

Tensor blockdiag_fht_cpu(const Tensor& x, const Tensor& meta) {
  at::NoGradGuard no_grad;  // Note [Data, not autograd]
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  TORCH_CHECK(is_block_table(meta),
              "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  const Tensor mc = meta.contiguous();
  check_block_contents(mc, x.size(1), "meta");
  // resolve_neg() and contiguous() may both return x itself, so clone() is what keeps the in-place
  // transform away from the caller's data.
  Tensor out = x.resolve_neg().contiguous().clone();
  wzr_cpu::blockdiag_fht_rows(out.data_ptr<float>(), out.size(0), out.size(1),
                              mc.data_ptr<int32_t>(), mc.size(0));
  return out;
}

bool isa_available(const std::string& name) {
  // Names are compared exactly. An unknown name returns false, just like a known tier that this
  // machine cannot use.
  for (int t = 0; t < wzr_cpu::TIER_COUNT; ++t)
    if (name == wzr_cpu::g_tier_names[t]) return wzr_cpu::tier_available(wzr_cpu::Tier(t));
  return false;
}

void set_decode_variant(const std::string& variant) {
  // Sets a process-wide choice rather than a per-call option. An unknown name leaves the current
  // choice unchanged and raises RuntimeError in Python.
  if (variant == "auto") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_AUTO;
  else if (variant == "arith") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_ARITH;
  else if (variant == "lut") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_LUT;
  else
    throw std::runtime_error("unknown decode variant: " + variant + " (want auto|arith|lut)");
}

}  // namespace

// The name given here must match the extension's file name, because Python looks up the init
// function by it.
PYBIND11_MODULE(_C_cpu, m) {
  namespace py = pybind11;
  py::options options;
  options.disable_function_signatures();
  m.def("wzr_decompress_trellis_3inst_cpu", &decompress_trellis_3inst_cpu,
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("allow_r1") = false);
  m.def("wzr_trellis_3inst_lut_cpu", &lut_cpu);
  m.def("wzr_trellis_cpu_kernel_supported", &kernel_supported, py::arg("m"), py::arg("k"));
  m.def("wzr_cpu_active_isa", [] { return std::string(wzr_cpu::active_name()); });
  m.def("wzr_cpu_isa_available", &isa_available, py::arg("name"));
  m.def("wzr_cpu_set_isa", [](const std::string& name) { wzr_cpu::set_tier_by_name(name.c_str()); },
        py::arg("name"));
  // None for out becomes an empty optional, which makes the function allocate its result;
  // accum=True therefore needs an explicit out.
  m.def("wzr_decode_matvec_trellis_3inst_cpu", &matvec_trellis_3inst_cpu, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("wzr_blockdiag_fht_cpu", &blockdiag_fht_cpu, py::arg("x"), py::arg("meta"));
  m.def("wzr_decode_matmul_trellis_3inst_cpu", &matmul_trellis_3inst_cpu, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("wzr_fused_linear_trellis_3inst_cpu", &fused_linear_trellis_3inst_cpu, py::arg("x"),
        py::arg("sv"), py::arg("su"), py::arg("trellis_packed"), py::arg("blocks_n_meta"),
        py::arg("blocks_m_meta"), py::arg("wscale"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def("wzr_fused_linear_trellis_3inst_rvq2_cpu", &fused_linear_trellis_3inst_rvq2_cpu,
        py::arg("x"), py::arg("sv"), py::arg("su"), py::arg("trellis_packed"),
        py::arg("trellis_packed2"), py::arg("blocks_n_meta"), py::arg("blocks_m_meta"),
        py::arg("wscale"), py::arg("inv_resid_scale2"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def("wzr_cpu_set_decode_variant", &set_decode_variant, py::arg("variant"));
}
