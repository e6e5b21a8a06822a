// Controls of the kernel layer: the tier, the decode variant, the matrix
// units, and the path query.  The same functions serve the `_C_cpu` module
// and the torch.ops.wzr operators.
#include <torch/library.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "wzr_checks.h"
#include "wzr_gemm_cpu.h"
#include "wzr_ops_cpu.h"
#include "wzr_path.h"
#include "wzr_trellis_cpu.h"

namespace wzr_ops {

// A name with a control character names no tier; handing the dispatcher its
// printable form (which holds a backslash, as no tier name does) refuses it
// with the unknown-tier message, showing the whole text.
void set_isa(const std::string& name) { wzr_cpu::set_tier_by_name(printable(name).c_str()); }

std::string active_isa() { return std::string(wzr_cpu::active_name()); }

bool isa_available(const std::string& name) {
  for (int t = 0; t < wzr_cpu::TIER_COUNT; ++t)
    if (name == wzr_cpu::g_tier_names[t]) return wzr_cpu::tier_available(wzr_cpu::Tier(t));
  return false;
}

// Straight from the tier registry, so that Python never keeps a list of its
// own.
std::vector<std::string> isa_names() {
  return std::vector<std::string>(wzr_cpu::g_tier_names,
                                  wzr_cpu::g_tier_names + wzr_cpu::TIER_COUNT);
}

void set_decode_variant(const std::string& variant) {
  if (variant == "auto") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_AUTO;
  else if (variant == "arith") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_ARITH;
  else if (variant == "lut") wzr_cpu::g_decode_variant = wzr_cpu::DECODE_LUT;
  else
    throw std::runtime_error("unknown decode variant: " + printable(variant) +
                             " (want auto|arith|lut)");
}

void set_matrix_units(bool on) { wzr_cpu::set_matrix_units(on); }

// In use: the processor and the operating system allow them and the switch
// is on.
bool matrix_units() { return wzr_cpu::amx_gemm() != nullptr; }

std::string layer_path(int64_t batch, bool two_stage) {
  TORCH_CHECK(batch >= 1, "batch must be at least 1, got ", batch);
  return layer_path_name(
      choose_layer_path(describe_layer_call(wzr_cpu::active_records(), batch, two_stage)));
}

}  // namespace wzr_ops

TORCH_LIBRARY_IMPL(wzr, CompositeImplicitAutograd, m) {
  m.impl("set_isa", &wzr_ops::set_isa);
  m.impl("active_isa", &wzr_ops::active_isa);
  m.impl("isa_available", &wzr_ops::isa_available);
  m.impl("isa_names", &wzr_ops::isa_names);
  m.impl("set_decode_variant", &wzr_ops::set_decode_variant);
  m.impl("set_matrix_units", &wzr_ops::set_matrix_units);
  m.impl("matrix_units", &wzr_ops::matrix_units);
  m.impl("layer_path", &wzr_ops::layer_path);
}
