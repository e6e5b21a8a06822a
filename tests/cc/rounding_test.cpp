// Decoding under the directed rounding modes of the floating-point
// environment: the value code and the table fill round by fixed operations,
// so every state decodes exactly to the table (a cancelling state to +0) in
// any mode.  The vector tiers' decodes are checked per tier in
// vector_tiers_test.cpp.
#include <gtest/gtest.h>

#include "reference.h"
#include "wzr_trellis_cpu.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

TEST(DirectedRounding, TableCodeIsModeIndependent) {
  init_lut();
  for (int mode : kDirectedModes) {
    RoundingMode rm(mode);
    for (uint32_t s = 0; s < 65536; ++s) ASSERT_EQ(decode_state_half(s), g_lut16[s]) << s;
  }
}

TEST(DirectedRounding, ScalarProbeDecodeIsModeIndependent) {
  init_lut();
  const std::vector<uint32_t> states = all_states();
  const std::vector<float> table(g_lut32, g_lut32 + 65536);
  std::vector<float> got(65536);
  for (int mode : kDirectedModes) {
    RoundingMode rm(mode);
    for (bool arith : {true, false}) {
      scalar_probes()->decode(states.data(), 65536, arith, got.data());
      EXPECT_TRUE(same_bits(got, table)) << "mode " << mode << " arith " << arith;
    }
  }
}

}  // namespace
