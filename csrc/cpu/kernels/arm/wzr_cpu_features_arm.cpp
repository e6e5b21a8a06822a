// Processor features of aarch64: the tests behind the ARM tiers' registry
// lines (cpu_arm_asimd, cpu_arm_fp16) and the functions after
// cpu_features_init in wzr_trellis_cpu.h.  Baseline code, like the
// dispatcher that calls it.  The features are read from the operating system,
// never by executing an instruction that might trap: on Linux from the
// auxiliary vector (AT_HWCAP), on macOS from sysctl (untested).
#include "wzr_gemm_cpu.h"
#include "wzr_trellis_cpu.h"

#if defined(__linux__)
#include <sys/auxv.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace wzr_cpu {
namespace {

struct ArmFeatures {
  bool asimd;  // Advanced SIMD
  bool fp16;   // half-precision arithmetic, scalar and vector (FEAT_FP16)
};

#if defined(__linux__)
// AT_HWCAP bits of arch/arm64 (asm/hwcap.h), spelled out for C libraries
// whose headers predate them.
constexpr unsigned long kHwcapAsimd = 1ul << 1;
constexpr unsigned long kHwcapFphp = 1ul << 9;
constexpr unsigned long kHwcapAsimdhp = 1ul << 10;
#endif

ArmFeatures read_features() {
#if defined(__linux__)
  const unsigned long hw = getauxval(AT_HWCAP);
  return {(hw & kHwcapAsimd) != 0, (hw & kHwcapFphp) != 0 && (hw & kHwcapAsimdhp) != 0};
#elif defined(__APPLE__)
  // Every Apple arm64 core has Advanced SIMD; FEAT_FP16 is reported by name.
  int value = 0;
  size_t size = sizeof value;
  const bool fp16 =
      sysctlbyname("hw.optional.arm.FEAT_FP16", &value, &size, nullptr, 0) == 0 && value != 0;
  return {true, fp16};
#else
  // Advanced SIMD is part of every AArch64 profile this library targets; no
  // portable way to ask for the rest.
  return {true, false};
#endif
}

const ArmFeatures& features() {
  static const ArmFeatures f = read_features();
  return f;
}

}  // namespace

void cpu_features_init() { (void)features(); }

bool cpu_arm_asimd() { return features().asimd; }

bool cpu_arm_fp16() { return features().fp16; }

bool cpu_bf16_arith() { return false; }

const AmxGemmKernels* cpu_matrix_units() { return nullptr; }

bool cpu_float_half_rounding() { return false; }

}  // namespace wzr_cpu
