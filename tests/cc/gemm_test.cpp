// Decode-GEMM kernels of every tier the machine runs: the panel product
// equals, bit for bit, one chain per output over the depth in order (fused
// multiply-adds on the vector tiers, product then sum on the scalar tier),
// for every panel shape, a depth offset and accumulation into C; the
// widening and bfloat16 rounding helpers equal their scalar definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "reference.h"
#include "wzr_gemm_cpu.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {


// XT in panels for the (cols x depth_total) batch x.
std::vector<float> panels_of(const std::vector<float>& x, int64_t cols, int64_t depth_total) {
  std::vector<float> xt(size_t(panel_count(cols) * depth_total * kGemmPanel), -7.0f);
  for (int64_t q = 0; q < panel_count(cols); ++q) {
    int64_t j0 = 0, w = 0;
    panel_span(q, cols, &j0, &w);
    for (int64_t t = 0; t < depth_total; ++t)
      for (int64_t i = 0; i < w; ++i)
        xt[size_t(q * depth_total * kGemmPanel + t * w + i)] = x[size_t((j0 + i) * depth_total + t)];
  }
  return xt;
}

// Every tier of the build (the registry); those the processor lacks are
// skipped with the reason.
class GemmTiers : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!tier_available(tier())) GTEST_SKIP() << name() << " not available on this processor";
    init_lut();
  }
  Tier tier() const { return Tier(GetParam()); }
  const char* name() const { return g_tier_names[GetParam()]; }
  const GemmKernels& gemm() const { return *g_tiers[GetParam()].gemm_kernels(); }
};

TEST_P(GemmTiers, PanelIsOneOrderedChainPerOutput) {
  const GemmKernels& g = gemm();
  const bool fused = tier() != TIER_SCALAR;
  const int64_t rows = 16, depth_total = 192, t0 = 64, depth = 72;
  // A row stride of the slice depth takes the tiles' fixed-stride form.
  for (int64_t ldw : {int64_t(80), kGemmDepth})
  for (int64_t cols : {16, 32, 48, 64, 80, 112, 160}) {
    const std::vector<float> W = random_floats(size_t(rows * ldw), 7);
    const std::vector<float> x = random_floats(size_t(cols * depth_total), 8 + cols);
    const std::vector<float> xt = panels_of(x, cols, depth_total);
    const int64_t ldc = cols + 16;
    for (bool init : {true, false}) {
      std::vector<float> C = random_floats(size_t(rows * ldc), 9);
      std::vector<float> want = C;
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j) {
          float c = init ? 0.0f : want[size_t(r * ldc + j)];
          for (int64_t t = 0; t < depth; ++t) {
            const float w = W[size_t(r * ldw + t)], v = x[size_t(j * depth_total + t0 + t)];
            if (fused) {
              c = std::fma(w, v, c);
            } else {
              const float p = w * v;
              c = c + p;
            }
          }
          want[size_t(r * ldc + j)] = c;
        }
      g.panel(W.data(), ldw, rows, xt.data(), depth_total * kGemmPanel, t0, cols, depth, C.data(),
              ldc, init);
      ASSERT_EQ(std::memcmp(C.data(), want.data(), C.size() * sizeof(float)), 0)
          << name() << " ldw " << ldw << " cols " << cols << " init " << init;
    }
  }
}

// Every binary16 pattern but the NaNs (zeros, subnormals, normals,
// infinities) widens exactly, in the vector part and in the tail.
TEST_P(GemmTiers, WidenEveryHalfPattern) {
  const GemmKernels& g = gemm();
  std::vector<uint16_t> h;
  for (uint32_t u = 0; u < 65536; ++u)
    if ((u & 0x7C00u) != 0x7C00u || (u & 0x3FFu) == 0) h.push_back(uint16_t(u));
  const int64_t n = int64_t(h.size());  // 63490: not a multiple of 16
  std::vector<float> f(h.size()), want(h.size());
  g.widen(h.data(), f.data(), n);
  for (int64_t i = 0; i < n; ++i) want[size_t(i)] = half_to_float(h[size_t(i)]);
  ASSERT_EQ(std::memcmp(f.data(), want.data(), h.size() * sizeof(float)), 0) << name();
}

TEST_P(GemmTiers, WidenAndRoundingHelpers) {
  const GemmKernels& g = gemm();
  const int64_t n = 4096 + 7;  // a tail after the vector part
  std::vector<uint16_t> h(n);
  for (int64_t i = 0; i < n; ++i) h[size_t(i)] = g_lut16[(i * 40503) & 0xFFFF];
  std::vector<float> f(n), want(n);
  g.widen(h.data(), f.data(), n);
  for (int64_t i = 0; i < n; ++i) want[size_t(i)] = half_to_float(h[size_t(i)]);
  ASSERT_EQ(std::memcmp(f.data(), want.data(), n * sizeof(float)), 0);

  const float scale = 0.3f;
  std::vector<float> acc = random_floats(size_t(n), 3);
  want = acc;
  g.widen_add(h.data(), scale, acc.data(), n);
  for (int64_t i = 0; i < n; ++i) {
    const float p = scale * half_to_float(h[size_t(i)]);
    want[size_t(i)] = want[size_t(i)] + p;
  }
  ASSERT_EQ(std::memcmp(acc.data(), want.data(), n * sizeof(float)), 0);

  // Nearest bfloat16, ties to even: halfway cases both ways, and values
  // that carry into the exponent.
  std::vector<float> src = random_floats(size_t(n), 4);
  const uint32_t edges[] = {0x3F808000u, 0x3F818000u, 0x3F80C000u, 0x3F7FFFFFu, 0xBF7F8000u, 0x0u};
  for (size_t i = 0; i < sizeof edges / sizeof edges[0]; ++i) src[i] = f32_from_bits(edges[i]);
  std::vector<uint16_t> b(n);
  g.to_bf16(src.data(), b.data(), n);
  for (int64_t i = 0; i < n; ++i) {
    const double v = src[size_t(i)];
    const double got = double(f32_from_bits(uint32_t(b[size_t(i)]) << 16));
    const uint32_t u = f32_bits(src[size_t(i)]);
    const double lo = double(f32_from_bits(u & 0xFFFF0000u));
    const double hi = double(f32_from_bits((u & 0xFFFF0000u) + 0x10000u));
    const double dlo = std::fabs(v - lo), dhi = std::fabs(v - hi);
    const double best = dlo < dhi ? lo : dhi < dlo ? hi : (((u >> 16) & 1u) ? hi : lo);
    ASSERT_EQ(got, best) << "element " << i;
  }
}

// Decoded slices straight to bfloat16 equal widen (+ widen_add), then
// to_bf16: every finite half pattern (zeros and subnormals, which the 16-bit
// rounding leaves to the float route, included), one and two stages, rows
// with a tail and an output stride wider than the row.
TEST_P(GemmTiers, Bf16RowsEqualsWidenThenRound) {
  const GemmKernels& g = gemm();
  std::vector<uint16_t> h1, h2;
  for (uint32_t u = 0; u < 65536; ++u)
    if ((u & 0x7C00u) != 0x7C00u) h1.push_back(uint16_t(u));
  const int64_t d = 1000, ldd = 1031;  // 1000 = 31 * 32 + 8: every row has a tail
  const int64_t rows = int64_t(h1.size()) / d;
  h1.resize(size_t(rows * d));
  for (size_t i = 0; i < h1.size(); ++i) h2.push_back(h1[(i * 40503) % h1.size()]);
  const float scale = 0.21f;
  for (const bool two : {false, true}) {
    std::vector<uint16_t> got(size_t(rows * ldd), 0xABCD), want(got);
    g.bf16_rows(h1.data(), two ? h2.data() : nullptr, scale, rows, d, got.data(), ldd);
    std::vector<float> f(static_cast<size_t>(d));
    for (int64_t r = 0; r < rows; ++r) {
      g.widen(h1.data() + r * d, f.data(), d);
      if (two) g.widen_add(h2.data() + r * d, scale, f.data(), d);
      g.to_bf16(f.data(), want.data() + r * ldd, d);
    }
    ASSERT_EQ(got, want) << name() << (two ? " two stages" : " one stage");
  }
}

// bfloat16 blocks back to float, transposed and scaled (exact widening, one
// rounding): full and partial 16 x 16 blocks both ways; the destination's
// other elements stay untouched.
TEST_P(GemmTiers, FromBf16TransposedScaled) {
  const GemmKernels& g = gemm();
  const float scale = 0.37f;
  const int64_t shapes[][2] = {{16, 16}, {512, 64}, {37, 70}, {5, 3}};
  for (const auto& shape : shapes) {
    const int64_t rows = shape[0], cols = shape[1], ldd = rows + 9;
    std::vector<uint16_t> src(static_cast<size_t>(rows * cols));
    for (size_t i = 0; i < src.size(); ++i) src[i] = g_lut16[(i * 40503 + 7) & 0xFFFF] ^ 0x4000u;
    std::vector<float> dst(static_cast<size_t>(cols * ldd), -1.0f), want(dst);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < cols; ++c)
        want[size_t(c * ldd + r)] = f32_from_bits(uint32_t(src[size_t(r * cols + c)]) << 16) * scale;
    g.from_bf16_t(src.data(), rows, cols, scale, dst.data(), ldd);
    ASSERT_EQ(std::memcmp(dst.data(), want.data(), dst.size() * sizeof(float)), 0)
        << name() << " " << rows << " x " << cols;
  }
}

// Non-finite inputs of to_bf16 (a batch may hold them): infinities stay,
// values beyond the largest bfloat16 round to infinity, and every NaN -
// including those whose low bits would carry into the sign or exponent -
// stays a NaN of its sign, in the vector part and in the tail.
TEST_P(GemmTiers, ToBf16KeepsNaNAndInfinity) {
  const GemmKernels& g = gemm();
  const uint32_t in[] = {0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800001u,
                         0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFC00000u, 0x7FBFFFFFu, 0x3F800000u};
  const int64_t n = 2 * 16 + 3;
  std::vector<float> src(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) src[size_t(i)] = f32_from_bits(in[size_t(i) % 10]);
  std::vector<uint16_t> b(static_cast<size_t>(n));
  g.to_bf16(src.data(), b.data(), n);
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t u = in[size_t(i) % 10];
    const uint16_t got = b[size_t(i)];
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
      EXPECT_GT(got & 0x7FFFu, 0x7F80u) << name() << " element " << i << " not a NaN";
      EXPECT_EQ(got & 0x8000u, (u >> 16) & 0x8000u) << name() << " element " << i;
    } else {
      const uint16_t want = (u & 0x7FFFFFFFu) >= 0x7F7FFFFFu
                                ? uint16_t(((u >> 16) & 0x8000u) | 0x7F80u)
                                : uint16_t(u >> 16);
      EXPECT_EQ(got, want) << name() << " element " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, GemmTiers, ::testing::Range(0, int(TIER_COUNT)),
                         [](const auto& info) { return std::string(g_tier_names[info.param]); });

}  // namespace
