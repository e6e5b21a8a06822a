// Tier names across architectures, and on aarch64 the ARM tiers' detection
// held against the operating system's own report (the auxiliary vector), so
// that one emulated core with half-precision arithmetic and one without it
// (make test-aarch64) exercise both tiers and the fallback.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "wzr_trellis_cpu.h"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

using namespace wzr_cpu;

namespace {

int tier_named(const char* name) {
  for (int t = 0; t < TIER_COUNT; ++t)
    if (std::string(g_tier_names[t]) == name) return t;
  return -1;
}

// The other architecture's tiers are no tier of this build: selecting one is
// refused as unknown and leaves the active tier as it was.
TEST(ArmTiers, OtherArchitecturesTiersAreUnknownHere) {
#if defined(__aarch64__)
  const char* foreign[] = {"avx2", "avx512", "avx512fp16"};
#else
  const char* foreign[] = {"neon", "neonfp16"};
#endif
  set_tier_by_name("scalar");
  for (const char* name : foreign) {
    EXPECT_EQ(tier_named(name), -1) << name;
    try {
      set_tier_by_name(name);
      ADD_FAILURE() << name << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("unknown wzr CPU isa tier: ") + name, 0),
                0u)
          << e.what();
    }
    EXPECT_STREQ(active_name(), "scalar");
  }
  set_tier_by_name("auto");
}

#if defined(__aarch64__) && defined(__linux__)
// Every aarch64 Linux core reports Advanced SIMD (HWCAP_ASIMD, bit 1); the
// half-precision tier needs scalar and vector half arithmetic (HWCAP_FPHP,
// bit 9, and HWCAP_ASIMDHP, bit 10), and the automatic choice is the
// half-precision tier exactly when it runs.
TEST(ArmTiers, AvailabilityFollowsTheOperatingSystem) {
  const int neon = tier_named("neon"), fp16 = tier_named("neonfp16");
  if (neon < 0 || fp16 < 0) GTEST_SKIP() << "the ARM tiers are not part of this build";
  const unsigned long hw = getauxval(AT_HWCAP);
  const bool has_fp16 = ((hw >> 9) & 1u) && ((hw >> 10) & 1u);
  ASSERT_TRUE((hw >> 1) & 1u);
  EXPECT_TRUE(tier_available(Tier(neon)));
  EXPECT_EQ(tier_available(Tier(fp16)), has_fp16);
  EXPECT_STREQ(g_tier_names[resolve_auto()], has_fp16 ? "neonfp16" : "neon");
  EXPECT_TRUE(tier_has(Tier(fp16), TIER_CAP_FP16_ARITH));
  EXPECT_FALSE(tier_has(Tier(neon), TIER_CAP_FP16_ARITH));
  EXPECT_FALSE(tier_has(Tier(fp16), TIER_CAP_ZMM));
}

// Both ARM tiers bring their own record of every family (none is the scalar
// tier's), so the suites that hold each tier's records against the scalar
// ones run ARM code for every family.
TEST(ArmTiers, EveryFamilyIsTheTiersOwn) {
  const int neon = tier_named("neon"), fp16 = tier_named("neonfp16");
  if (neon < 0 || fp16 < 0) GTEST_SKIP() << "the ARM tiers are not part of this build";
  const TierRecords& scalar = tier_records(TIER_SCALAR);
  for (const int t : {neon, fp16}) {
    const TierRecords& rec = tier_records(Tier(t));
    EXPECT_NE(rec.kernels, scalar.kernels) << rec.name;
    EXPECT_NE(rec.probes, scalar.probes) << rec.name;
    EXPECT_NE(rec.quant, scalar.quant) << rec.name;
    EXPECT_NE(rec.gemm, scalar.gemm) << rec.name;
    EXPECT_NE(rec.fht, scalar.fht) << rec.name;
  }
}
#endif

}  // namespace
