// torch.ops.wzr.isa_names(): the names of the tiers of this build, lowest
// first, straight from the tier registry, so that Python never keeps a list
// of its own.  torch.ops.wzr.set_matrix_units(on) and matrix_units(): the
// switch of the matrix-unit products and whether they are in use (the
// processor and the operating system allow them and the switch is on).
#include <torch/library.h>

#include <string>
#include <vector>

#include "wzr_gemm_cpu.h"
#include "wzr_trellis_cpu.h"

namespace {

std::vector<std::string> isa_names() {
  return std::vector<std::string>(wzr_cpu::g_tier_names,
                                  wzr_cpu::g_tier_names + wzr_cpu::TIER_COUNT);
}

void set_matrix_units(bool on) { wzr_cpu::set_matrix_units(on); }

bool matrix_units() { return wzr_cpu::amx_gemm() != nullptr; }

}  // namespace

TORCH_LIBRARY_FRAGMENT(wzr, m) {
  m.def("isa_names() -> str[]", &isa_names);
  m.def("set_matrix_units(bool on) -> ()", &set_matrix_units);
  m.def("matrix_units() -> bool", &matrix_units);
}
