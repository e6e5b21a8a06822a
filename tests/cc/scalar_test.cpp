// Scalar matvec/matmul against the independent scalar-order reference.
#include <gtest/gtest.h>

#include <cstring>

#include "reference.h"
#include "wzr_trellis_cpu.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

TEST(ScalarMultiply, MatchesReferenceOrder) {
  init_lut();
  const Kernels& K = *scalar_kernels();
  // k = 64 fills only warp 0, 2112 gives warp 0 two steps more than the others, and 4096 gives all
  // 32 warps four steps.
  for (int R = 1; R <= 4; ++R)
    for (int64_t k : {64, 2112, 4096}) {
      const int64_t m = 64, B = 3;
      const auto packed = random_packed(m, k, R, 100 + R);
      const auto x = random_floats(size_t(B * k), 200 + R);
      // Both buffers start at 1.5 because accumulation adds the scaled row sum to the old
      // contents; the sum itself starts from zero.
      std::vector<float> y(B * m, 1.5f), ref(B * m, 1.5f);
      K.matmul(packed.data(), x.data(), y.data(), B, m, k, R, 0.75f, true, 0, m / 32);
      reference_multiply(scalar_row_sum, packed.data(), x.data(), ref.data(), B, m, k, R, 0.75f,
                         true, 0, m / 32);
      EXPECT_TRUE(same_bits(y, ref)) << "matmul R=" << R << " k=" << k;
      std::vector<float> yv(m, 0.0f), refv(m, 0.0f);
      // Reads only the first k floats of x, hence the reference's batch of one.
      K.matvec(packed.data(), x.data(), yv.data(), m, k, R, 0.75f, false, 0, m / 32);
      reference_multiply(scalar_row_sum, packed.data(), x.data(), refv.data(), 1, m, k, R, 0.75f,
                         false, 0, m / 32);
      EXPECT_TRUE(same_bits(yv, refv)) << "matvec R=" << R << " k=" << k;
    }
}

TEST(ScalarMultiply, BlockRangesTouchOnlyTheirRows) {
  init_lut();
  const Kernels& K = *scalar_kernels();
  const int64_t m = 96, k = 128;
  const auto packed = random_packed(m, k, 2, 5);
  const auto x = random_floats(k, 6);
  std::vector<float> full(m);
  K.matvec(packed.data(), x.data(), full.data(), m, k, 2, 1.0f, false, 0, m / 32);
  struct Range {
    int64_t b0, b1;
  } ranges[] = {{0, 0}, {2, 1}, {1, 2}, {2, 3}, {0, 3}};
  for (const auto& r : ranges) {
    std::vector<float> y(m, -7.0f);
    K.matvec(packed.data(), x.data(), y.data(), m, k, 2, 1.0f, false, r.b0, r.b1);
    for (int64_t i = 0; i < m; ++i) {
      const bool inside = i >= 32 * r.b0 && i < 32 * r.b1;
      EXPECT_EQ(f32_bits(y[i]), f32_bits(inside ? full[i] : -7.0f)) << i;
    }
  }
}

TEST(ScalarMultiply, AllZeroWordsSumExactly) {
  init_lut();
  const std::vector<uint16_t> packed(32 * 64 * 2 / 16, 0);
  const std::vector<float> x(64, 1.0f);
  std::vector<float> y(32);
  scalar_kernels()->matvec(packed.data(), x.data(), y.data(), 32, 64, 2, 1.0f, false, 0, 1);
  // Zero words make every state 0, so the row adds 64 equal terms of 0.76806640625 (1573/2048).
  // Each partial sum is a multiple of 1/2048 that fits a float's 24 bits, so nothing rounds and
  // exact equality holds.
  for (float v : y) EXPECT_EQ(v, 49.15625f);
}

}  // namespace
