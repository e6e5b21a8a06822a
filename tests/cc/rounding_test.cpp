// Decoding under the directed rounding modes of MXCSR.  The table fill, the
// scalar and AVX2 tiers and the AVX-512 tier round by fixed instructions, so
// every state must decode exactly to the table (a cancelling state to +0)
// in any mode; the AVX-512 FP16 tier adds the halves in half precision in
// the MXCSR mode and may then be one half-precision step away.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "reference.h"
#include "wzr_trellis_cpu.h"

using namespace wzr_cpu;

namespace {

// Sets a rounding mode for the scope of the object.
class RoundingMode {
 public:
  explicit RoundingMode(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved_); }

 private:
  int saved_;
};

constexpr int kModes[] = {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

std::vector<uint32_t> all_states() {
  std::vector<uint32_t> s(65536);
  for (uint32_t i = 0; i < 65536; ++i) s[i] = i;
  return s;
}

TEST(DirectedRounding, TableCodeIsModeIndependent) {
  init_lut();
  for (int mode : kModes) {
    RoundingMode rm(mode);
    for (uint32_t s = 0; s < 65536; ++s) ASSERT_EQ(decode_state_half(s), g_lut16[s]) << s;
  }
}

struct Tier2 {
  Tier tier;
  const TierProbes* (*probes)();
  bool exact;  // decode independent of MXCSR
};

TEST(DirectedRounding, VectorDecodeMatchesTable) {
  init_lut();
  const Tier2 tiers[] = {{TIER_AVX2, avx2_probes, true},
                         {TIER_AVX512, avx512_probes, true},
                         {TIER_AVX512FP16, avx512fp16_probes, false}};
  const auto states = all_states();
  std::vector<float> got(65536);
  int tested = 0;
  for (const auto& t : tiers) {
    if (!tier_available(t.tier)) continue;
    ++tested;
    for (int mode : kModes) {
      RoundingMode rm(mode);
      t.probes()->decode(states.data(), 65536, true, got.data());
      for (uint32_t s = 0; s < 65536; ++s) {
        const uint32_t want = f32_bits(g_lut32[s]);
        if (t.exact) {
          ASSERT_EQ(f32_bits(got[s]), want) << g_tier_names[t.tier] << " mode " << mode << " s=" << s;
        } else {
          // One step of a half in [2^-13, 4) is at most 2^-9; zero may carry
          // either sign.
          ASSERT_LE(std::fabs(got[s] - g_lut32[s]), 1.0f / 512) << "s=" << s;
        }
      }
    }
  }
  if (tested == 0) GTEST_SKIP() << "no vector tier on this processor";
}

TEST(DirectedRounding, DecompressMatchesScalar) {
  init_lut();
  const int64_t m = 256, k = 2048;
  const int R = 3;  // ~70 cancelling weights among the 524288
  const auto packed = wzr_test::random_packed(m, k, R, 77);
  std::vector<uint16_t> want(m * k), got(m * k);
  scalar_kernels()->decompress(packed.data(), want.data(), m, k, R);
  int zeros = 0;
  for (uint16_t h : want) zeros += h == 0;
  ASSERT_GT(zeros, 0);
  const Tier exact_tiers[] = {TIER_AVX2, TIER_AVX512};
  int tested = 0;
  for (Tier t : exact_tiers) {
    if (!tier_available(t)) continue;
    ++tested;
    for (int mode : kModes) {
      RoundingMode rm(mode);
      g_tiers[t].kernels()->decompress(packed.data(), got.data(), m, k, R);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * 2), 0)
          << g_tier_names[t] << " mode " << mode;
    }
  }
  if (tested == 0) GTEST_SKIP() << "neither the AVX2 nor the AVX-512 tier runs here";
}

}  // namespace
