// torch.ops.wzr.isa_names(): the names of the tiers of this build, lowest
// first, straight from the tier registry, so that Python never keeps a list
// of its own.
#include <torch/library.h>

#include <string>
#include <vector>

#include "wzr_trellis_cpu.h"

namespace {

std::vector<std::string> isa_names() {
  return std::vector<std::string>(wzr_cpu::g_tier_names,
                                  wzr_cpu::g_tier_names + wzr_cpu::TIER_COUNT);
}

}  // namespace

TORCH_LIBRARY_FRAGMENT(wzr, m) { m.def("isa_names() -> str[]", &isa_names); }
