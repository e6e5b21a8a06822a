// Processor features of x86-64 outside the tier list (the functions after
// cpu_features_init in wzr_trellis_cpu.h).  Baseline code, like the
// dispatcher that calls it.
#include <cpuid.h>

#include <cstring>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "wzr_gemm_cpu.h"
#include "wzr_trellis_cpu.h"

namespace wzr_cpu {
namespace {

// The register state the operating system saves (XCR0, low half), or 0 when
// it does not use XSAVE (CPUID leaf 1: ECX bit 27, OSXSAVE).
[[maybe_unused]] uint32_t os_saved_state() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !((c >> 27) & 1u)) return 0;
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return lo;
}

// AMX tiles and bfloat16 tile products on the processor (CPUID leaf 7: EDX
// bits 22 and 24), their state enabled by the operating system (XCR0 bits
// 17 and 18), AVX-512 F, VL, BW and BF16 for the code around them, and the
// tile data granted to this process (Linux asks for it with
// arch_prctl(ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA)).
bool amx_granted() {
#if defined(__linux__) && defined(WZR_CPU_BUILT_AMX)
  __builtin_cpu_init();
  if (!(WZR_X86_AVX512_FVLBW && WZR_X86_HAS("avx512bf16") && WZR_X86_HAS("fma") &&
        WZR_X86_HAS("f16c")))
    return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  if (!((d >> 22) & 1u) || !((d >> 24) & 1u)) return false;
  if (((os_saved_state() >> 17) & 3u) != 3u) return false;
  constexpr long kReqXcompPerm = 0x1023;
  constexpr long kXfeatureXtiledata = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
#else
  return false;
#endif
}

}  // namespace

#if defined(__clang__)
// A feature counts when CPUID shows it and XCR0 shows that the operating
// system saves the registers it needs (SSE and YMM state for the AVX class,
// opmask and ZMM state besides for AVX-512), as GCC's builtin counts it.
bool x86_has(const char* feature) {
  struct Bit {
    const char* name;
    unsigned leaf, subleaf, reg, bit;  // reg: 0 EAX, 1 EBX, 2 ECX, 3 EDX
    unsigned xcr0;
  };
  constexpr unsigned kYmm = 0x6u, kZmm = 0xe6u;
  static constexpr Bit kBits[] = {
      {"fma", 1, 0, 2, 12, kYmm},        {"f16c", 1, 0, 2, 29, kYmm},
      {"avx2", 7, 0, 1, 5, kYmm},        {"avx512f", 7, 0, 1, 16, kZmm},
      {"avx512bw", 7, 0, 1, 30, kZmm},   {"avx512vl", 7, 0, 1, 31, kZmm},
      {"avx512vbmi2", 7, 0, 2, 6, kZmm}, {"avx512fp16", 7, 0, 3, 23, kZmm},
      {"avx512bf16", 7, 1, 0, 5, kZmm},
  };
  for (const Bit& b : kBits) {
    if (std::strcmp(b.name, feature) != 0) continue;
    if ((os_saved_state() & b.xcr0) != b.xcr0) return false;
    unsigned r[4] = {0, 0, 0, 0};
    if (!__get_cpuid_count(b.leaf, b.subleaf, &r[0], &r[1], &r[2], &r[3])) return false;
    return ((r[b.reg] >> b.bit) & 1u) != 0;
  }
  return false;
}
#endif

// GCC's feature builtins (WZR_X86_HAS) read the processor's CPUID once this
// has run.
void cpu_features_init() { __builtin_cpu_init(); }

bool cpu_bf16_arith() {
  static const bool has = [] {
    __builtin_cpu_init();
    return WZR_X86_HAS("avx512bf16") != 0;
  }();
  return has;
}

const AmxGemmKernels* cpu_matrix_units() {
#if defined(WZR_CPU_BUILT_AMX)
  // The first call asks the operating system for the tile state.
  static const bool granted = amx_granted();
  if (granted) return amx_gemm_kernels();
#endif
  return nullptr;
}

// AMD's cores convert to half precision through memory at about one result
// per two cycles, where three float operations are cheaper; Intel's cores
// convert with a memory operand in one uop each (Note [AVX2 decode bound]).
bool cpu_float_half_rounding() {
  static const bool amd = [] {
    __builtin_cpu_init();
    return __builtin_cpu_is("amd") != 0;
  }();
  return amd;
}

}  // namespace wzr_cpu
