// The tier registry: every instruction-set tier of the kernel library, one
// line each, lowest first, and every kernel family a tier provides.
//
// Everything that lists tiers is generated from WZR_CPU_TIERS: the Tier enum,
// the names, the processor test, the automatic choice (the highest available
// tier, whatever the list holds), the error texts, the per-tier records of
// every family (g_tiers), and through them the C++ tests, the benchmarks and
// the names Python sees (the operator wzr::isa_names).
//
//   X(ID, name, needs, caps, families)
//     ID        the enum constant TIER_<ID> and the build switch WZR_CPU_BUILT_<ID>
//     name      the name users select; the tier's sources define the accessor
//               name##_<family>() of every family it provides (they spell it
//               WZR_CPU_ACCESSOR(family), see wzr_trellis_cpu.h)
//     needs     a baseline expression, true when this processor and its
//               operating system run the tier
//     caps      the tier's TierCapability bits (what the operation layer
//               chooses its paths by)
//     families  the families the tier's sources provide, WZR_CPU_FAMILY(acc)
//               bits (all of them, WZR_CPU_ALL_FAMILIES, only for the scalar
//               tier); every other family of the tier is the scalar tier's
//               (Note [Family fallback]), so a family added later falls back
//               on every tier that does not list it
//
// A tier other than scalar has its line wrapped in WZR_CPU_IF_BUILT(ID, ...):
// it exists only in builds that compile the tier, which CMake's wzr_tier
// announces with WZR_CPU_BUILT_<ID>=1 (the x86 tiers on x86-64 and the ARM
// tiers on aarch64, when the compiler accepts the tier's flags; the test tier
// when WZR_TEST_TIER is on).  Elsewhere, for example the x86 lines on
// aarch64, the line and everything generated from it vanish, and so does its
// `needs` expression.
#pragma once

#define WZR_CPU_TIERS(X)                                                                           \
  X(SCALAR, scalar, true, 0u, WZR_CPU_ALL_FAMILIES)                                                \
  WZR_CPU_IF_BUILT(TESTSCALAR, X(TESTSCALAR, testscalar, true, 0u,                                 \
                                 WZR_CPU_FAMILY(kernels) | WZR_CPU_FAMILY(probes)))                \
  WZR_CPU_IF_BUILT(                                                                                \
      AVX2, X(AVX2, avx2, WZR_X86_HAS("avx2") && WZR_X86_HAS("fma") && WZR_X86_HAS("f16c"), 0u,    \
              WZR_CPU_VECTOR_FAMILIES))                                                            \
  WZR_CPU_IF_BUILT(AVX512,                                                                         \
                   X(AVX512, avx512, WZR_X86_AVX512_FVLBW, TIER_CAP_ZMM, WZR_CPU_VECTOR_FAMILIES)) \
  WZR_CPU_IF_BUILT(AVX512FP16, X(AVX512FP16, avx512fp16,                                           \
                                 WZR_X86_AVX512_FVLBW&& WZR_X86_HAS("avx512fp16") &&               \
                                     WZR_X86_HAS("avx512vbmi2"),                                   \
                                 TIER_CAP_ZMM | TIER_CAP_FP16_ARITH, WZR_CPU_VECTOR_FAMILIES))     \
  WZR_CPU_IF_BUILT(NEON, X(NEON, neon, WZR_ARM_ASIMD, 0u, WZR_CPU_VECTOR_FAMILIES))                \
  WZR_CPU_IF_BUILT(NEONFP16, X(NEONFP16, neonfp16, WZR_ARM_ASIMD&& WZR_ARM_FP16,                   \
                               TIER_CAP_FP16_ARITH, WZR_CPU_VECTOR_FAMILIES))

// The families every vector tier provides (x86 and ARM alike): all of
// today's, named one by one so that a family added later falls back to the
// scalar one on every tier until the tier implements it.
#define WZR_CPU_VECTOR_FAMILIES                                                                    \
  (WZR_CPU_FAMILY(kernels) | WZR_CPU_FAMILY(probes) | WZR_CPU_FAMILY(quant) |                      \
   WZR_CPU_FAMILY(gemm) | WZR_CPU_FAMILY(fht))

// Kernel families: one record type per family (declared by the registry,
// defined in the family's header); the scalar tier defines, and every other
// tier may define,
//   const Record* <tier>_<accessor>();
// returning the address of constant data (Note [Instruction-set isolation]).
//
//   F(Record, accessor, tier)   (tier is passed through for nested expansion)
#define WZR_CPU_FAMILIES(F, tier)                                                                  \
  F(Kernels, kernels, tier)                                                                        \
  F(TierProbes, probes, tier)                                                                      \
  F(QuantKernels, quant, tier)                                                                     \
  F(GemmKernels, gemm, tier)                                                                       \
  F(FhtKernels, fht, tier)

// Note [Family fallback]
// A tier implements only what it accelerates.  Its registry line names the
// families its sources provide; for every other family the registry takes
// the scalar tier's accessor (wzr_cpu_dispatch.cpp picks one of the two at
// compile time, so the tier's own accessor is never even referenced and no
// source needs to define it).  The choice is made in the registry rather
// than with weak symbols because a weak reference does not pull a member
// out of a static library.
#define WZR_CPU_FAMILY(acc) (1u << ::wzr_cpu::WZR_CPU_FAMILY_BIT_##acc)
#define WZR_CPU_ALL_FAMILIES (~0u)

// Processor features of the x86 tiers.  GCC's feature builtins read CPUID
// leaves 1 and 7 and count AVX-class features only when XGETBV shows that the
// operating system saves their registers: the SSE and YMM state for
// AVX2/FMA/F16C, additionally the opmask and ZMM state for AVX-512.  The
// dispatcher runs __builtin_cpu_init() before evaluating any `needs`.
#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
// Clang's builtin does not know every name used here (clang 14: no "f16c",
// no "avx512fp16"); x86_has (x86/wzr_cpu_features_x86.cpp) reads the same
// CPUID bits and register state itself.
namespace wzr_cpu {
bool x86_has(const char* feature);
}  // namespace wzr_cpu
#define WZR_X86_HAS(feature) ::wzr_cpu::x86_has(feature)
#else
#define WZR_X86_HAS(feature) __builtin_cpu_supports(feature)
#endif
#define WZR_X86_AVX512_FVLBW                                                                       \
  (WZR_X86_HAS("avx512f") && WZR_X86_HAS("avx512vl") && WZR_X86_HAS("avx512bw"))
#endif

// Processor features of the ARM tiers, read from the operating system by
// arm/wzr_cpu_features_arm.cpp (Advanced SIMD; half-precision arithmetic,
// scalar and vector).
#if defined(__aarch64__) || defined(_M_ARM64)
namespace wzr_cpu {
bool cpu_arm_asimd();
bool cpu_arm_fp16();
}  // namespace wzr_cpu
#define WZR_ARM_ASIMD ::wzr_cpu::cpu_arm_asimd()
#define WZR_ARM_FP16 ::wzr_cpu::cpu_arm_fp16()
#endif

// WZR_CPU_IF_BUILT(ID, tokens...): the tokens when WZR_CPU_BUILT_<ID> is
// defined as 1, nothing otherwise (also when it is not defined at all).
#define WZR_CPU_CAT(a, b) WZR_CPU_CAT_I(a, b)
#define WZR_CPU_CAT_I(a, b) a##b
#define WZR_CPU_SECOND(a, b, ...) b
#define WZR_CPU_PROBE_1 ~, 1
#define WZR_CPU_IS_ONE(flag) WZR_CPU_IS_ONE_I(WZR_CPU_CAT(WZR_CPU_PROBE_, flag))
#define WZR_CPU_IS_ONE_I(...) WZR_CPU_SECOND(__VA_ARGS__, 0, ~)
#define WZR_CPU_WHEN_0(...)
#define WZR_CPU_WHEN_1(...) __VA_ARGS__
#define WZR_CPU_IF_BUILT(ID, ...)                                                                  \
  WZR_CPU_CAT(WZR_CPU_WHEN_, WZR_CPU_IS_ONE(WZR_CPU_BUILT_##ID))(__VA_ARGS__)
