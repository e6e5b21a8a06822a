// The `torch.ops.wzr` operators: schemas, CPU kernels (the operations of
// wzr_ops_cpu.h) and Meta kernels (output shapes only).  Registered from
// C++ so that an exported program (torch.export, AOTInductor) runs them
// without Python.  Gradients are registered by the Python package.
#include <ATen/ATen.h>
#include <torch/library.h>

#include <initializer_list>
#include <optional>
#include <utility>

#include "wzr_ops_cpu.h"

namespace {

using at::Tensor;

// ---------------------------------------------------------------------------
// CPU kernels.

Tensor decompress_cpu(const Tensor& packed, int64_t m, int64_t k, bool allow_r1) {
  return wzr_ops::decompress(packed, m, k, allow_r1);
}

Tensor matvec_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale) {
  return wzr_ops::matvec(x, packed, m, k, wscale, std::nullopt, false);
}

void matvec_out_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale,
                    const Tensor& out, bool accum) {
  wzr_ops::matvec(x, packed, m, k, wscale, out, accum);
}

Tensor matmul_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale) {
  return wzr_ops::matmul(x, packed, m, k, wscale, std::nullopt, false);
}

void matmul_out_cpu(const Tensor& x, const Tensor& packed, int64_t m, int64_t k, double wscale,
                    const Tensor& out, bool accum) {
  wzr_ops::matmul(x, packed, m, k, wscale, out, accum);
}

Tensor hadamard_cpu(const Tensor& x, const Tensor& meta) {
  return wzr_ops::blockdiag_fht(x, meta);
}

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
    wzr_ops::fused_linear(at::zeros({1, x.size(1)}, x.options()), sv, su, packed, packed2, irs2,
                          blocks_n, blocks_m, ws, n, m, n, m);
    return at::empty({0, m}, at::TensorOptions().dtype(at::kFloat));
  }
  return wzr_ops::fused_linear(x, sv, su, packed, packed2, irs2, blocks_n, blocks_m, ws, n, m, n,
                               m);
}

// ---------------------------------------------------------------------------
// Meta kernels.
//
// The dispatcher sends a call to the Meta kernel as soon as one tensor
// argument is on the meta device.  Only a call whose tensors are all on the
// meta device gets a (meta) result: a mix, such as a layer built on the meta
// device with a buffer never loaded, is refused naming that argument,
// never answered with an uninitialised CPU tensor.
using NamedTensor = std::pair<const char*, const Tensor*>;

void check_all_meta(const char* op, std::initializer_list<NamedTensor> args) {
  for (const NamedTensor& a : args) {
    if (a.second == nullptr || !a.second->defined() || a.second->is_meta()) continue;
    const char* meta_name = "";
    for (const NamedTensor& b : args)
      if (b.second != nullptr && b.second->defined() && b.second->is_meta()) {
        meta_name = b.first;
        break;
      }
    TORCH_CHECK(false, "wzr::", op, ": ", meta_name, " is on the meta device but ", a.first,
                " is on ", a.second->device(),
                "; every tensor must be on one device (a tensor on the meta device holds no "
                "values: a layer built on it needs every buffer loaded, e.g. with "
                "load_state_dict(..., assign=True), before it runs)");
  }
}

at::TensorOptions meta_float(at::ScalarType dtype) {
  return at::TensorOptions().dtype(dtype).device(at::kMeta);
}

Tensor decompress_meta(const Tensor& packed, int64_t m, int64_t k, bool) {
  check_all_meta("decompress", {{"packed", &packed}});
  return at::empty({m, k}, meta_float(at::kHalf));
}

Tensor matvec_meta(const Tensor& x, const Tensor& packed, int64_t m, int64_t, double) {
  check_all_meta("matvec", {{"x", &x}, {"packed", &packed}});
  return at::empty({m}, meta_float(at::kFloat));
}

void matvec_out_meta(const Tensor& x, const Tensor& packed, int64_t, int64_t, double,
                     const Tensor& out, bool) {
  check_all_meta("matvec_", {{"x", &x}, {"packed", &packed}, {"out", &out}});
}

Tensor matmul_meta(const Tensor& x, const Tensor& packed, int64_t m, int64_t, double) {
  check_all_meta("matmul", {{"x", &x}, {"packed", &packed}});
  return at::empty_symint({x.sym_size(0), c10::SymInt(m)}, meta_float(at::kFloat));
}

void matmul_out_meta(const Tensor& x, const Tensor& packed, int64_t, int64_t, double,
                     const Tensor& out, bool) {
  check_all_meta("matmul_", {{"x", &x}, {"packed", &packed}, {"out", &out}});
}

Tensor hadamard_meta(const Tensor& x, const Tensor& meta) {
  check_all_meta("hadamard", {{"x", &x}, {"meta", &meta}});
  return at::empty_symint(x.sym_sizes(), meta_float(at::kFloat));
}

Tensor fused_linear_meta(const Tensor& x, const Tensor& sv, const Tensor& su,
                         const Tensor& packed, const std::optional<Tensor>& packed2,
                         const Tensor& blocks_n, const Tensor& blocks_m, const Tensor& wscale,
                         const Tensor& inv_resid_scale2) {
  check_all_meta("fused_linear",
                 {{"x", &x}, {"sv", &sv}, {"su", &su}, {"packed", &packed},
                  {"packed2", packed2.has_value() ? &*packed2 : nullptr},
                  {"blocks_n", &blocks_n}, {"blocks_m", &blocks_m}, {"wscale", &wscale},
                  {"inv_resid_scale2", &inv_resid_scale2}});
  return at::empty_symint({x.sym_size(0), su.sym_numel()}, meta_float(at::kFloat));
}

}  // namespace

TORCH_LIBRARY_FRAGMENT(wzr, m) {
  m.def("decompress(Tensor packed, int m, int k, bool allow_r1=False) -> Tensor");
  m.def("matvec(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor");
  m.def("matvec_(Tensor x, Tensor packed, int m, int k, float wscale, Tensor(a!) out, "
        "bool accum) -> ()");
  m.def("matmul(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor");
  m.def("matmul_(Tensor x, Tensor packed, int m, int k, float wscale, Tensor(a!) out, "
        "bool accum) -> ()");
  m.def("hadamard(Tensor x, Tensor meta) -> Tensor");
  m.def("fused_linear(Tensor x, Tensor sv, Tensor su, Tensor packed, Tensor? packed2, "
        "Tensor blocks_n, Tensor blocks_m, Tensor wscale, Tensor inv_resid_scale2) -> Tensor");
}

TORCH_LIBRARY_IMPL(wzr, CPU, m) {
  m.impl("decompress", &decompress_cpu);
  m.impl("matvec", &matvec_cpu);
  m.impl("matvec_", &matvec_out_cpu);
  m.impl("matmul", &matmul_cpu);
  m.impl("matmul_", &matmul_out_cpu);
  m.impl("hadamard", &hadamard_cpu);
  m.impl("fused_linear", &fused_linear_cpu);
}

TORCH_LIBRARY_IMPL(wzr, Meta, m) {
  m.impl("decompress", &decompress_meta);
  m.impl("matvec", &matvec_meta);
  m.impl("matvec_", &matvec_out_meta);
  m.impl("matmul", &matmul_meta);
  m.impl("matmul_", &matmul_out_meta);
  m.impl("hadamard", &hadamard_meta);
  m.impl("fused_linear", &fused_linear_meta);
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
