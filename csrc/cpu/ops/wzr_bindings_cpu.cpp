// The Python module `_C_cpu`: its twelve functions, each calling an
// operation of wzr_ops_cpu.h.  Everything else is reached through the
// torch.ops.wzr operators.
#include <torch/python.h>

#include <optional>
#include <string>

#include "wzr_ops_cpu.h"

namespace {

using at::Tensor;

// Callers get no second-stage parameters here, so this entry cannot be called with a residual
// scale but no second packed tensor.
Tensor fused_linear_one_stage(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                              const Tensor& packed, const Tensor& meta_n, const Tensor& meta_m,
                              double wscale, int64_t in_features, int64_t out_features,
                              int64_t n_pad, int64_t m_pad) {
  // An absent second tensor goes with a scale of exactly 0.0, the pairing check_stage2 demands;
  // any other constant here would describe a half-configured stage.
  return wzr_ops::fused_linear(x2d, sv, su, packed, std::nullopt, 0.0, meta_n, meta_m, wscale,
                               in_features, out_features, n_pad, m_pad);
}

Tensor fused_linear_two_stage(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                              const Tensor& packed, const Tensor& packed2, const Tensor& meta_n,
                              const Tensor& meta_m, double wscale, double inv_resid_scale2,
                              int64_t in_features, int64_t out_features, int64_t n_pad,
                              int64_t m_pad) {
  // The order differs from this wrapper's own parameters: inv_resid_scale2 moves ahead of the
  // block tables and wscale stays behind them. Both are doubles, so swapping them would still
  // compile and give wrong weights.
  return wzr_ops::fused_linear(x2d, sv, su, packed, packed2, inv_resid_scale2, meta_n, meta_m,
                               wscale, in_features, out_features, n_pad, m_pad);
}

}  // namespace

PYBIND11_MODULE(_C_cpu, m) {
  namespace py = pybind11;
  // pybind11 applies these options only while this object lives, so it must be declared before the
  // definitions below and last until the end of the module body.
  py::options options;
  options.disable_function_signatures();
  // With allow_r1 left false, bits_from_packed takes R from 2 to 4: 48 columns give R = 3, while
  // 16 columns give R = 1 and are refused.
  m.def("wzr_decompress_trellis_3inst_cpu", &wzr_ops::decompress, py::arg("trellis_packed"),
        py::arg("m"), py::arg("k"), py::arg("allow_r1") = false);
  m.def("wzr_trellis_3inst_lut_cpu", &wzr_ops::decode_table);
  // A plain test that does not throw: (32, 64) gives True, (16, 64) and (0, 64) give False.
  m.def("wzr_trellis_cpu_kernel_supported", &wzr_ops::kernel_supported, py::arg("m"), py::arg("k"));
  m.def("wzr_cpu_active_isa", &wzr_ops::active_isa);
  // An unknown name gives False rather than an error.
  m.def("wzr_cpu_isa_available", &wzr_ops::isa_available, py::arg("name"));
  m.def("wzr_cpu_set_isa", &wzr_ops::set_isa, py::arg("name"));
  m.def("wzr_decode_matvec_trellis_3inst_cpu", &wzr_ops::matvec, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("wzr_blockdiag_fht_cpu", &wzr_ops::blockdiag_fht, py::arg("x"), py::arg("meta"));
  m.def("wzr_decode_matmul_trellis_3inst_cpu", &wzr_ops::matmul, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("wzr_fused_linear_trellis_3inst_cpu", &fused_linear_one_stage, py::arg("x"), py::arg("sv"),
        py::arg("su"), py::arg("trellis_packed"), py::arg("blocks_n_meta"),
        py::arg("blocks_m_meta"), py::arg("wscale"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  // pybind11 matches these names to the C++ parameters by position alone, so their order must
  // follow fused_linear_two_stage.
  m.def("wzr_fused_linear_trellis_3inst_rvq2_cpu", &fused_linear_two_stage, py::arg("x"),
        py::arg("sv"), py::arg("su"), py::arg("trellis_packed"), py::arg("trellis_packed2"),
        py::arg("blocks_n_meta"), py::arg("blocks_m_meta"), py::arg("wscale"),
        py::arg("inv_resid_scale2"), py::arg("in_features"), py::arg("out_features"),
        py::arg("n_pad"), py::arg("m_pad"));
  // The match is exact and case-sensitive; an unknown variant raises RuntimeError and leaves the
  // current setting as it was.
  m.def("wzr_cpu_set_decode_variant", &wzr_ops::set_decode_variant, py::arg("variant"));
}
