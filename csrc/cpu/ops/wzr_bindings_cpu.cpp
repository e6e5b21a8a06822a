// Python operation layer of the trellis kernels: tensor checks in a fixed
// order with fixed messages, output choice, the 32-row-block thread split,
// and the fused linear layer.  Kernels are reached only through the active
// tier's Kernels record, with contiguous CPU data and 64-bit sizes.
#include <ATen/Parallel.h>
#include <ATen/MemoryOverlap.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/csrc/autograd/variable.h>
#include <torch/extension.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "wzr_dense_cpu.h"
#include "wzr_fht_cpu.h"
#include "wzr_ops_cpu.h"
#include "wzr_trellis_cpu.h"
#include "wzr_work_share.h"

namespace {

using at::Tensor;

// Note [Data, not autograd]
// The operations compute on tensor data: they record no autograd graph for
// their intermediates or results (every entry opens an OpGuard), and an
// output written in place gets its version counter bumped, so autograd
// notices that a tensor it saved has changed.  Differentiable wrappers live
// in the Python package.
//
// Note [No caller code between check and use]
// A check only protects the kernels if what was checked is what they use.
// Two things could change a checked tensor in between: Python code run by a
// tensor subclass (__torch_dispatch__) or by an active dispatch mode while
// the operation converts its inputs, and another thread writing a tensor
// while an operator runs without the GIL.  So every tensor argument must be
// a plain dense tensor (check_dense: subclasses that redirect operations are
// refused before any of their operations runs), the guard below keeps
// dispatch modes out of the operation's own tensor calls, and tables whose
// contents are checked are copied first and the copy is checked and used.

// Opened by every operation entry.
struct OpGuard {
  at::NoGradGuard no_grad;
  c10::impl::ExcludeDispatchKeyGuard no_python{
      c10::DispatchKeySet({c10::DispatchKey::Python, c10::DispatchKey::PythonTLSSnapshot})};
};

// ---------------------------------------------------------------------------
// Shared checks.

// The kernels read and write plain strided memory.  Other layouts (sparse,
// mkldnn), nested tensors, tensors without memory of their own and tensor
// subclasses whose operations run Python code are refused with one message
// that names the argument; see Note [No caller code between check and use].
void check_dense(const Tensor& t, const char* name) {
  std::string what;
  if (t.is_nested()) {
    what = "a nested tensor";
  } else if (t.key_set().has(c10::DispatchKey::Python)) {
    what = "a tensor subclass whose operations run Python code (__torch_dispatch__)";
  } else if (t.layout() != at::kStrided) {
    std::ostringstream os;
    os << "layout " << t.layout();
    what = os.str();
  } else if (t._is_zerotensor() || !t.has_storage()) {
    what = "a tensor without memory of its own";
  }
  TORCH_CHECK(what.empty(), name, " must be a dense strided tensor, got ", what);
}

int bits_from_packed(const Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int64_t cols = packed.size(1);
  const int64_t R = cols / 16;
  const int64_t lowest = allow_r1 ? 1 : 2;
  TORCH_CHECK(R >= lowest && R <= 4, "trellis CPU kernel supports R (bits/weight) ", lowest,
              "-4, got ", R);
  TORCH_CHECK(cols == 16 * R, "trellis_packed columns must be a multiple of 16");
  return static_cast<int>(R);
}

bool kernel_supported(int64_t m, int64_t k) {
  return m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0;
}

// The geometry check, then a guard that every size derived from (m, k) fits
// in int64: m*k*4 bytes bounds the packed row count and word count, the B*m
// outputs (B <= 8 < 16*k) and the m*k decompressed halves.
void check_geometry(int64_t m, int64_t k) {
  TORCH_CHECK(kernel_supported(m, k), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (",
              m, ", ", k, ")");
  int64_t elems = 0, bytes = 0;
  const bool overflow =
      __builtin_mul_overflow(m, k, &elems) || __builtin_mul_overflow(elems, int64_t(4), &bytes);
  TORCH_CHECK(!overflow, "trellis geometry (", m, ", ", k,
              ") is too large: m*k overflows 64-bit sizes");
}

void check_rows(const Tensor& packed, int64_t m, int64_t k) {
  const int64_t rows = (m / 16) * (k / 16);
  TORCH_CHECK(packed.size(0) == rows, "trellis_packed rows ", packed.size(0),
              " != (m/16)*(k/16)");
}

void check_packed_device(const Tensor& packed) {
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
}

const uint16_t* packed_words(const Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

// ---------------------------------------------------------------------------
// Decompress.

// The checks of the decompress operation, in order; returns the contiguous
// packed tensor and sets R.
Tensor checked_packed_for_decompress(const Tensor& packed_in, int64_t m, int64_t k,
                                     bool allow_r1, int& R) {
  check_packed_device(packed_in);
  TORCH_CHECK(packed_in.scalar_type() == at::kShort, "trellis_packed must be int16");
  check_dense(packed_in, "trellis_packed");
  Tensor packed = packed_in.contiguous();
  R = bits_from_packed(packed, allow_r1);
  check_geometry(m, k);
  check_rows(packed, m, k);
  return packed;
}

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

}  // namespace

Tensor wzr_ops::decompress(const Tensor& packed_in, int64_t m, int64_t k, bool allow_r1) {
  OpGuard guard;  // Note [Data, not autograd]
  int R = 0;
  const Tensor packed = checked_packed_for_decompress(packed_in, m, k, allow_r1, R);
  wzr_cpu::init_lut();
  Tensor W = at::empty({m, k}, at::TensorOptions().dtype(at::kHalf).device(at::kCPU));
  advise_huge_pages(W.data_ptr(), m * k * 2);
  const wzr_cpu::Kernels& kern = wzr_cpu::active();
  kern.decompress(packed_words(packed), reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m,
                  k, R);
  return W;
}

// ---------------------------------------------------------------------------
// Decode-matvec and decode-matmul.

namespace {

// A strided, contiguous tensor whose memory holds its values as they are
// (no lazily negated view), so the kernels can write it directly.
bool is_plain_output(const Tensor& out) {
  return out.layout() == at::kStrided && out.is_contiguous() && !out.is_neg();
}

// The lowest and one past the highest byte a strided tensor can reach in
// its storage (torch strides are never negative).
std::pair<int64_t, int64_t> byte_span(const Tensor& t) {
  int64_t last = t.storage_offset();
  for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
  const int64_t item = static_cast<int64_t>(t.element_size());
  return {t.storage_offset() * item, (last + 1) * item};
}

// True when writing `out` could change a value of `in`: torch's exact test
// where it has one, otherwise (strided views it cannot decide) whether the
// two reach overlapping byte ranges of one storage.
bool may_share_memory(const Tensor& out, const Tensor& in) {
  if (out.numel() == 0 || in.numel() == 0) return false;
  switch (at::get_overlap_status(out, in)) {
    case at::MemOverlapStatus::No: return false;
    case at::MemOverlapStatus::Full:
    case at::MemOverlapStatus::Partial: return true;
    case at::MemOverlapStatus::TooHard: break;
  }
  if (!out.storage().is_alias_of(in.storage())) return false;
  const auto a = byte_span(out), b = byte_span(in);
  return a.first < b.second && b.first < a.second;
}

// A caller's output that shares memory with an input (as the caller passed
// it, before any private copy) would change that input; refuse it rather
// than return a result that depends on timing.  One that requires grad
// cannot be overwritten behind autograd's back, and an inference tensor
// cannot be written outside inference mode: both are refused before
// anything is written.
void check_caller_out(const Tensor& out, const Tensor& x, const Tensor& packed) {
  TORCH_CHECK(!may_share_memory(out, x) && !may_share_memory(out, packed),
              "out must not share memory with x or trellis_packed");
  TORCH_CHECK(!out.requires_grad(), "out must not require grad");
  TORCH_CHECK(!out.is_inference() || c10::InferenceMode::is_enabled(),
              "out is an inference tensor: it can only be written inside torch.inference_mode()");
}

// t itself, or, when t is a view of another tensor, a tensor over the same
// memory that is not a view.  An operator's result must not be a view of a
// tensor the caller never sees: autograd refuses in-place changes to a view
// made inside a custom function ("Output 0 of ... is a view and is being
// modified inplace"), so `y += r` on a layer's output would fail.
Tensor own_result(const Tensor& t) {
  if (!t.is_view()) return t;
  return at::empty({0}, t.options()).set_(t.storage(), t.storage_offset(), t.sizes(), t.strides());
}

// Runs fn(b0, b1) over the 32-row blocks [0, m/32) of an m x k matrix in
// chunks of about 2^18 weights (a few tens of microseconds of work, at least
// one block) shared among the threads, so that the last chunk leaves little
// for the others to wait on; every block writes its own rows only, so the
// split changes no bit.
template <typename F>
void for_each_block_range(int64_t m, int64_t k, const F& fn) {
  const int64_t chunk = std::max<int64_t>(1, (int64_t(1) << 18) / (32 * k));
  wzr_ops::share_work(m / 32, chunk, [&](const auto& take) {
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
    TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
                "); larger batches take the dense-transient path");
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
  Tensor out = out_opt.has_value()
                   ? *out_opt
                   : at::empty(batched ? at::IntArrayRef{B, m} : at::IntArrayRef{m},
                               at::TensorOptions().dtype(at::kFloat));
  TORCH_CHECK(is_plain_output(out) && out.numel() == B * m && out.scalar_type() == at::kFloat &&
                  out.device().is_cpu(),
              batched ? "out must be a contiguous CPU (B, m) fp32 tensor"
                      : "out must be a contiguous CPU (m,) fp32 tensor");
  if (out_opt.has_value()) check_caller_out(out, x_in, packed_in);
  const wzr_cpu::Kernels& kern = wzr_cpu::active();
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
    if (batched)
      kern.matmul(pp, xp, yp, B, m, k, R, ws, accum, b0, b1);
    else
      kern.matvec(pp, xp, yp, m, k, R, ws, accum, b0, b1);
  });
  if (out_opt.has_value()) torch::autograd::impl::bump_version(out);
  return out;
}

}  // namespace

Tensor wzr_ops::matvec(const Tensor& x, const Tensor& packed, int64_t m, int64_t k,
                       double wscale, const std::optional<Tensor>& out, bool accum) {
  return product(x, packed, m, k, wscale, out, accum, false);
}

Tensor wzr_ops::matmul(const Tensor& x, const Tensor& packed, int64_t m, int64_t k,
                       double wscale, const std::optional<Tensor>& out, bool accum) {
  return product(x, packed, m, k, wscale, out, accum, true);
}

namespace {

// ---------------------------------------------------------------------------
// Block tables of the Hadamard transform.

// The block-diagonal transform of every row of the (rows, n) matrix x, rows
// shared among the threads (each row is transformed alone, so the bits do
// not depend on the split).
void fht_rows_parallel(float* x, int64_t rows, int64_t n, const Tensor& table) {
  const int32_t* meta = table.data_ptr<int32_t>();
  const int64_t nblocks = table.size(0);
  const wzr_cpu::FhtKernels& fht = *wzr_cpu::active_records_or_auto().fht;
  wzr_ops::share_rows(rows, n, [&](int64_t r0, int64_t r1) {
    fht.blockdiag_rows(x + r0 * n, r1 - r0, n, meta, nblocks);
  });
}

// Every block must lie inside a row of n values and have a power-of-two
// size; anything else would make the transform touch memory outside a row.
// log_bs and pad are not read.
void check_block_contents(const Tensor& meta, int64_t n, const char* name) {
  const int32_t* t = meta.data_ptr<int32_t>();
  const int64_t nblocks = meta.size(0);
  for (int64_t b = 0; b < nblocks; ++b) {
    const int64_t off = t[4 * b];
    const int64_t bs = t[4 * b + 1];
    const bool pow2 = bs >= 1 && (bs & (bs - 1)) == 0;
    TORCH_CHECK(off >= 0 && pow2 && off + bs <= n, name, " block ", b, " {offset ", off, ", bs ",
                bs, "} does not fit a row of ", n,
                " values (need offset >= 0, bs a power of two, offset + bs <= ", n, ")");
  }
}

bool is_block_table(const Tensor& meta) {
  return meta.scalar_type() == at::kInt && meta.dim() == 2 && meta.size(1) == 4 &&
         meta.device().is_cpu();
}

// A private contiguous copy of a block table, its blocks checked: the
// transform runs on this copy, so nothing can change the table between the
// check and the use (Note [No caller code between check and use]).
Tensor checked_block_table(const Tensor& meta, int64_t n, const char* name) {
  check_dense(meta, name);
  Tensor copy = meta.clone(at::MemoryFormat::Contiguous);
  check_block_contents(copy, n, name);
  return copy;
}

// ---------------------------------------------------------------------------
// Fused linear layer.

int64_t cpu_batch_max() {
  static const int64_t limit = [] {
    const char* env = std::getenv("WZR_TRELLIS_CPU_BATCH_MAX");
    if (env == nullptr) return int64_t(8);
    const long long v = std::strtoll(env, nullptr, 10);
    return v < 1 ? int64_t(1) : int64_t(v);
  }();
  return limit;
}

void check_real(const Tensor& t, const char* name) {
  TORCH_CHECK(!t.is_complex(), name, " must be a real tensor, got ", t.scalar_type(),
              " (its imaginary part would be lost)");
}

}  // namespace

Tensor wzr_ops::fused_linear(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                             const Tensor& packed, const std::optional<Tensor>& packed2,
                             double inv_rs2, const Tensor& meta_n, const Tensor& meta_m,
                             double wscale, int64_t in_features, int64_t out_features,
                             int64_t n_pad, int64_t m_pad) {
  OpGuard guard;  // Note [Data, not autograd]
  TORCH_CHECK(x2d.device().is_cpu() && x2d.dim() == 2, "x must be a CPU (B, in) tensor");
  check_dense(x2d, "x");
  TORCH_CHECK(n_pad == in_features && m_pad == out_features,
              "trellis layers are unpadded; got n_pad ", n_pad, " != in ", in_features,
              " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad, "sv/su size mismatch");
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

  Tensor y;
  if (B <= cpu_batch_max()) {
    const double ws2 = wscale * inv_rs2;
    const bool batched = B != 1;
    y = product(batched ? xr : xr.view({n}), packed, m, n, wscale, std::nullopt, false, batched)
            .view({B, m});
    if (has_s2)
      product(batched ? xr : xr.view({n}), *packed2, m, n, ws2, batched ? y : y.view({m}), true,
              batched);
  } else {
    int R1 = 0, R2 = 0;
    const Tensor p1 = checked_packed_for_decompress(packed, m, n, false, R1);
    const Tensor p2 = has_s2 ? checked_packed_for_decompress(*packed2, m, n, true, R2) : Tensor();
    y = wzr_ops::dense_linear_product(xr, p1, R1, p2, R2, inv_rs2, m, n, wscale);
  }
  fht_rows_parallel(y.data_ptr<float>(), B, m, mm);
  y.mul_(su.to(at::kFloat).reshape({m}));
  return own_result(y);
}

namespace {

Tensor fused_linear_trellis_3inst_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                      const Tensor& packed, const Tensor& meta_n,
                                      const Tensor& meta_m, double wscale, int64_t in_features,
                                      int64_t out_features, int64_t n_pad, int64_t m_pad) {
  return wzr_ops::fused_linear(x2d, sv, su, packed, std::nullopt, 0.0, meta_n, meta_m, wscale,
                               in_features, out_features, n_pad, m_pad);
}

Tensor fused_linear_trellis_3inst_rvq2_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                           const Tensor& packed, const Tensor& packed2,
                                           const Tensor& meta_n, const Tensor& meta_m,
                                           double wscale, double inv_resid_scale2,
                                           int64_t in_features, int64_t out_features,
                                           int64_t n_pad, int64_t m_pad) {
  return wzr_ops::fused_linear(x2d, sv, su, packed, packed2, inv_resid_scale2, meta_n, meta_m,
                               wscale, in_features, out_features, n_pad, m_pad);
}

// ---------------------------------------------------------------------------
// Table and transform operations.

Tensor lut_cpu() {
  wzr_cpu::init_lut();
  Tensor t = at::empty({65536}, at::TensorOptions().dtype(at::kHalf));
  std::memcpy(t.data_ptr<at::Half>(), wzr_cpu::g_lut16, sizeof(wzr_cpu::g_lut16));
  return t;
}

}  // namespace

Tensor wzr_ops::blockdiag_fht(const Tensor& x, const Tensor& meta) {
  OpGuard guard;  // Note [Data, not autograd]
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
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

namespace {

// A name as it may be shown in a message: control characters (a NUL would
// end the text early) written as \xNN.
std::string printable(const std::string& name) {
  std::string s;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// A name with a control character names no tier; handing the dispatcher its
// printable form (which holds a backslash, as no tier name does) refuses it
// with the unknown-tier message, showing the whole text.
void set_isa(const std::string& name) { wzr_cpu::set_tier_by_name(printable(name).c_str()); }

bool isa_available(const std::string& name) {
  for (int t = 0; t < wzr_cpu::TIER_COUNT; ++t)
    if (name == wzr_cpu::g_tier_names[t]) return wzr_cpu::tier_available(wzr_cpu::Tier(t));
  return false;
}

void set_decode_variant(const std::string& variant) {
  if (variant == "auto") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_AUTO;
  else if (variant == "arith") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_ARITH;
  else if (variant == "lut") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_LUT;
  else
    throw std::runtime_error("unknown decode variant: " + printable(variant) +
                             " (want auto|arith|lut)");
}

}  // namespace

PYBIND11_MODULE(_C_cpu, m) {
  namespace py = pybind11;
  py::options options;
  options.disable_function_signatures();
  m.def("wzr_decompress_trellis_3inst_cpu", &wzr_ops::decompress,
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("allow_r1") = false);
  m.def("wzr_trellis_3inst_lut_cpu", &lut_cpu);
  m.def("wzr_trellis_cpu_kernel_supported", &kernel_supported, py::arg("m"), py::arg("k"));
  m.def("wzr_cpu_active_isa", [] { return std::string(wzr_cpu::active_name()); });
  m.def("wzr_cpu_isa_available", &isa_available, py::arg("name"));
  m.def("wzr_cpu_set_isa", &set_isa, py::arg("name"));
  m.def("wzr_decode_matvec_trellis_3inst_cpu", &wzr_ops::matvec, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("wzr_blockdiag_fht_cpu", &wzr_ops::blockdiag_fht, py::arg("x"), py::arg("meta"));
  m.def("wzr_decode_matmul_trellis_3inst_cpu", &wzr_ops::matmul, py::arg("x"),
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
