// AVX2 tier: decode and expansion against the shared tables and layout
// helpers, decompress against the scalar tier, matvec/matmul against the
// vector-order reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "reference.h"
#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

#define REQUIRE_AVX2()                                                          \
  do {                                                                          \
    if (!tier_available(TIER_AVX2))                                             \
      GTEST_SKIP() << "AVX2 tier unavailable (processor lacks AVX2/FMA/F16C)";  \
  } while (0)

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Restores the decode variant when a test ends, however it ends.
struct VariantGuard {
  DecodeVariant saved = g_decode_variant;
  ~VariantGuard() { g_decode_variant = saved; }
};

TEST(Avx2Decode, AllStatesMatchTableBitForBit) {
  REQUIRE_AVX2();
  init_lut();
  std::vector<uint32_t> s(65536);
  for (uint32_t i = 0; i < 65536; ++i) s[i] = i;
  std::vector<float> arith(65536), lut(65536);
  avx2_probes()->decode(s.data(), 65536, true, arith.data());
  avx2_probes()->decode(s.data(), 65536, false, lut.data());
  const std::vector<float> table(g_lut32, g_lut32 + 65536);
  EXPECT_TRUE(same_bits(arith, table));
  EXPECT_TRUE(same_bits(lut, table));
  for (uint32_t i = 0; i < 65536; ++i)
    if (f32_bits(arith[i]) != f32_bits(table[i])) {
      ADD_FAILURE() << "first arithmetic mismatch at state " << i;
      break;
    }
}

TEST(Avx2Decode, ExpansionMatchesLayoutHelper) {
  REQUIRE_AVX2();
  for (int R = 1; R <= 4; ++R)
    for (uint32_t seed = 0; seed < 20; ++seed) {
      // Seed 0 is all ones, seed 1 all zeros: the wrap of lane 31 into lanes
      // 0 and 1 and the top bits of every chunk are then easy to read.
      std::vector<uint16_t> buf = random_packed(32, 32, R, seed);
      if (seed < 2) std::fill(buf.begin(), buf.end(), seed == 0 ? 0xFFFF : 0);
      alignas(32) uint32_t want[4][8][32];
      unpack_group_states_r(R, buf.data(), want);
      std::vector<uint32_t> got(4 * 8 * 32, 0xDEADBEEF);
      avx2_probes()->expand_group(buf.data(), R, got.data());
      EXPECT_EQ(0, std::memcmp(got.data(), want, sizeof want)) << "R=" << R << " seed=" << seed;
    }
}

TEST(Avx2Decompress, BitIdenticalToScalarUnderEveryVariant) {
  REQUIRE_AVX2();
  init_lut();
  VariantGuard guard;
  const int64_t m = 64, k = 2112;  // warp 0 takes two extra groups
  for (int R = 1; R <= 4; ++R) {
    const auto packed = random_packed(m, k, R, 300 + R);
    std::vector<uint16_t> want(m * k, 0x7E00);
    scalar_kernels()->decompress(packed.data(), want.data(), m, k, R);
    for (DecodeVariant v : {DECODE_AUTO, DECODE_ARITH, DECODE_LUT}) {
      g_decode_variant = v;
      std::vector<uint16_t> got(m * k, 0x7E00);
      avx2_kernels()->decompress(packed.data(), got.data(), m, k, R);
      EXPECT_TRUE(same_bits(got, want)) << "R=" << R << " variant=" << int(v);
    }
  }
  // An R outside 1..4 runs the R = 4 instance.
  const auto packed4 = random_packed(32, 64, 4, 9);
  std::vector<uint16_t> r4(32 * 64), r9(32 * 64);
  avx2_kernels()->decompress(packed4.data(), r4.data(), 32, 64, 4);
  avx2_kernels()->decompress(packed4.data(), r9.data(), 32, 64, 9);
  EXPECT_TRUE(same_bits(r4, r9));
}

TEST(Avx2Decompress, CancellingStateWritesPositiveZero) {
  REQUIRE_AVX2();
  init_lut();
  uint32_t zero_state = 65536;
  for (uint32_t s = 0; s < 65536 && zero_state == 65536; ++s)
    if (g_lut16[s] == 0) zero_state = s;
  ASSERT_LT(zero_state, 65536u);
  // R = 2: chunk c of lane l is word 4l + c and state 0 of a lane is its
  // chunk, so with every word equal to zero_state the weights of state 0
  // (tile rows 0..7, even tile columns 0..6) all cancel.
  const int64_t m = 32, k = 64;
  const std::vector<uint16_t> packed(m * k * 2 / 16, uint16_t(zero_state));
  std::vector<uint16_t> W(m * k, 0x1234), want(m * k, 0x4321);
  avx2_kernels()->decompress(packed.data(), W.data(), m, k, 2);
  scalar_kernels()->decompress(packed.data(), want.data(), m, k, 2);
  EXPECT_TRUE(same_bits(W, want));
  for (int64_t r = 0; r < m; ++r)
    for (int64_t c = 0; c < k; ++c)
      if (r % 16 < 8 && c % 16 < 8 && c % 2 == 0) {
        ASSERT_EQ(W[r * k + c], 0x0000) << r << "," << c;
      }
}

// Matvec and matmul against the per-lane fma emulation, every R, k with one
// warp only (64), an uneven warp split (2112) and two full spans (4096).
TEST(Avx2Multiply, MatchesVectorOrderReference) {
  REQUIRE_AVX2();
  init_lut();
  VariantGuard guard;
  const Kernels& K = *avx2_kernels();
  for (int R = 1; R <= 4; ++R)
    for (int64_t k : {64, 2112, 4096})
      for (bool accum : {false, true}) {
        g_decode_variant = (R + int(accum)) % 2 ? DECODE_LUT : DECODE_AUTO;
        const int64_t m = 64, B = 2;
        const float wscale = 0.8125f;
        const auto packed = random_packed(m, k, R, 100 + R);
        const auto x = random_floats(size_t(B * k), 200 + R);
        const auto y0 = random_floats(size_t(B * m), 7);
        std::vector<float> y = y0, ref = y0;
        K.matmul(packed.data(), x.data(), y.data(), B, m, k, R, wscale, accum, 0, m / 32);
        reference_multiply(vector_row_sum, packed.data(), x.data(), ref.data(), B, m, k, R,
                           wscale, accum, 0, m / 32);
        EXPECT_TRUE(same_bits(y, ref)) << "matmul R=" << R << " k=" << k << " accum=" << accum;
        std::vector<float> yv(y0.begin(), y0.begin() + m);
        K.matvec(packed.data(), x.data(), yv.data(), m, k, R, wscale, accum, 0, m / 32);
        const std::vector<float> refv(ref.begin(), ref.begin() + m);
        EXPECT_TRUE(same_bits(yv, refv)) << "matvec R=" << R << " k=" << k << " accum=" << accum;
      }
}

TEST(Avx2Multiply, MatmulRowsEqualMatvec) {
  REQUIRE_AVX2();
  init_lut();
  const Kernels& K = *avx2_kernels();
  const int64_t m = 64, k = 2112;
  for (int R : {2, 3}) {
    const auto packed = random_packed(m, k, R, 40 + R);
    for (int64_t B = 1; B <= 8; ++B) {
      const auto x = random_floats(size_t(B * k), 50 + uint32_t(B));
      std::vector<float> y(B * m, 0.25f);
      K.matmul(packed.data(), x.data(), y.data(), B, m, k, R, 1.5f, true, 0, m / 32);
      for (int64_t b = 0; b < B; ++b) {
        std::vector<float> yv(m, 0.25f);
        K.matvec(packed.data(), x.data() + b * k, yv.data(), m, k, R, 1.5f, true, 0, m / 32);
        const std::vector<float> row(y.begin() + b * m, y.begin() + (b + 1) * m);
        EXPECT_TRUE(same_bits(row, yv)) << "R=" << R << " B=" << B << " b=" << b;
      }
    }
  }
}

TEST(Avx2Multiply, BlockRangesTouchOnlyTheirRows) {
  REQUIRE_AVX2();
  init_lut();
  const Kernels& K = *avx2_kernels();
  const int64_t m = 128, k = 128, B = 3;
  const auto packed = random_packed(m, k, 3, 5);
  const auto x = random_floats(size_t(B * k), 6);
  std::vector<float> full(B * m);
  K.matmul(packed.data(), x.data(), full.data(), B, m, k, 3, 1.0f, false, 0, m / 32);
  struct Range { int64_t b0, b1; } ranges[] = {{0, 0}, {3, 1}, {2, 2}, {1, 2}, {3, 4}, {0, 4}};
  for (const auto& r : ranges)
    for (bool mm : {false, true}) {
      const int64_t rows = mm ? B : 1;
      std::vector<float> y(B * m, -7.0f);
      if (mm) {
        K.matmul(packed.data(), x.data(), y.data(), B, m, k, 3, 1.0f, false, r.b0, r.b1);
      } else {
        K.matvec(packed.data(), x.data(), y.data(), m, k, 3, 1.0f, false, r.b0, r.b1);
      }
      for (int64_t b = 0; b < B; ++b)
        for (int64_t i = 0; i < m; ++i) {
          const bool inside = b < rows && i >= 32 * r.b0 && i < 32 * r.b1;
          const float want = inside ? full[b * m + i] : -7.0f;
          ASSERT_EQ(f32_bits(y[b * m + i]), f32_bits(want))
              << (mm ? "matmul" : "matvec") << " range [" << r.b0 << ", " << r.b1 << ") b=" << b
              << " row " << i;
        }
    }
}

TEST(Avx2Multiply, OverwriteDropsNaN) {
  REQUIRE_AVX2();
  init_lut();
  const int64_t m = 32, k = 64, B = 4;
  const auto packed = random_packed(m, k, 1, 11);
  const auto x = random_floats(size_t(B * k), 12);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> yv(m, nan), ym(B * m, nan);
  avx2_kernels()->matvec(packed.data(), x.data(), yv.data(), m, k, 1, 2.0f, false, 0, 1);
  avx2_kernels()->matmul(packed.data(), x.data(), ym.data(), B, m, k, 1, 2.0f, false, 0, 1);
  for (float v : yv) EXPECT_TRUE(std::isfinite(v));
  for (float v : ym) EXPECT_TRUE(std::isfinite(v));
}

// Both tiers compute the same k products and sum them in different orders
// (scalar: plain multiplies and adds; AVX2: fused chains).  Each result is
// within gamma_n * sum|w x| of the exact sum (n = k + 2 roundings at most on
// any path, gamma_n = n u / (1 - n u), u = 2^-24), so the two differ by at
// most twice that.  k is kept small so that one wrong weight (|w x| ~ 0.5)
// is far above the bound.
TEST(Avx2Multiply, WithinRoundingOfScalar) {
  REQUIRE_AVX2();
  init_lut();
  const int64_t m = 64, k = 256, B = 3;
  const float wscale = 1.25f;
  for (int R = 1; R <= 4; ++R) {
    const auto packed = random_packed(m, k, R, 60 + R);
    const auto x = random_floats(size_t(B * k), 70 + R);
    std::vector<float> ys(B * m), yv(B * m);
    scalar_kernels()->matmul(packed.data(), x.data(), ys.data(), B, m, k, R, wscale, false, 0, 2);
    avx2_kernels()->matmul(packed.data(), x.data(), yv.data(), B, m, k, R, wscale, false, 0, 2);
    const double n = double(k + 2), u = std::ldexp(1.0, -24), gamma = n * u / (1 - n * u);
    for (int64_t b = 0; b < B; ++b)
      for (int64_t row = 0; row < m; ++row) {
        double abs_sum = 0;
        for (int64_t col = 0; col < k; ++col)
          abs_sum += std::fabs(double(g_lut32[state_at(packed.data(), k, R, row, col)]) *
                               double(x[b * k + col]));
        const double bound = 2 * gamma * abs_sum * wscale;
        EXPECT_LE(std::fabs(double(ys[b * m + row]) - double(yv[b * m + row])), bound)
            << "R=" << R << " b=" << b << " row=" << row;
      }
  }
}

}  // namespace
