// Decode-GEMM kernels of every tier the machine runs: the panel product
// equals, bit for bit, one chain per output over the depth in order (fused
// multiply-adds on the vector tiers, product then sum on the scalar tier),
// for every panel shape, a depth offset and accumulation into C; the
// widening and bfloat16 rounding helpers equal their scalar definitions.
// Where the machine has matrix units, their splits of weights and batch
// values into bfloat16 parts are exact and the tile products match a
// float64 reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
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
        xt[size_t(q * depth_total * kGemmPanel + t * w + i)] =
            x[size_t((j0 + i) * depth_total + t)];
  }
  return xt;
}

// Every tier of the build (the registry); those the processor lacks are
// skipped with the reason.
class GemmTiers : public TierTest {};

TEST_P(GemmTiers, PanelIsOneOrderedChainPerOutput) {
  const GemmKernels& g = gemm();
  // The scalar record adds products and sums one rounding each; every other
  // fuses them.
  const bool fused = &gemm() != scalar_gemm();
  const int64_t rows = 16, depth_total = 320, t0 = 64;
  // A row stride of the slice depth takes the tiles' fixed-stride form; a
  // depth beyond one slice carries the chains through C within one call.
  const int64_t shapes[][2] = {{80, 72}, {kGemmDepth, 72}, {208, 203}};
  for (const auto& shape : shapes)
    for (int64_t cols : {16, 32, 48, 64, 80, 112, 160}) {
      const int64_t ldw = shape[0], depth = shape[1];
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
            << name() << " ldw " << ldw << " depth " << depth << " cols " << cols << " init "
            << init;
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
        want[size_t(c * ldd + r)] =
            f32_from_bits(uint32_t(src[size_t(r * cols + c)]) << 16) * scale;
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

float bf16_value(uint16_t b) { return f32_from_bits(uint32_t(b) << 16); }

// 64-byte aligned scratch for the tile kernels.
struct Aligned {
  explicit Aligned(size_t bytes) : p(std::aligned_alloc(64, (bytes + 63) / 64 * 64)) {}
  ~Aligned() { std::free(p); }
  template <typename T>
  T* as() {
    return static_cast<T*>(p);
  }
  void* p;
};

// Every finite binary16 weight is the sum of its two parts, exactly, and the
// high part is the nearest bfloat16.
TEST(MatrixUnits, WeightSplitIsExact) {
  const AmxGemmKernels* amx = amx_gemm();
  if (amx == nullptr) GTEST_SKIP() << "no matrix units";
  init_lut();
  const int64_t d = 64;  // two steps a row
  std::vector<uint16_t> finite;
  for (uint32_t h = 0; h < 65536; ++h)
    if ((h & 0x7C00u) != 0x7C00u) finite.push_back(uint16_t(h));
  for (size_t at = 0; at < finite.size(); at += 32 * d) {
    std::vector<uint16_t> w(32 * d, 0);
    for (size_t i = 0; i < w.size() && at + i < finite.size(); ++i) w[i] = finite[at + i];
    Aligned hi(w.size() * 2), lo(w.size() * 2);
    amx->split_w(w.data(), 32, d, hi.as<uint16_t>(), lo.as<uint16_t>());
    for (int64_t r = 0; r < 32; ++r)
      for (int64_t c = 0; c < d; ++c) {
        // Tile layout: slab r / 16, step c / 32, row r % 16, column c % 32.
        const int64_t t = ((r / 16) * (d / 32) + c / 32) * 512 + (r % 16) * 32 + c % 32;
        const float wf = half_to_float(w[size_t(r * d + c)]);
        const uint16_t h = hi.as<uint16_t>()[t];
        ASSERT_EQ(bf16_value(h) + bf16_value(lo.as<uint16_t>()[t]), wf)
            << "half " << w[size_t(r * d + c)];
        ASSERT_EQ(h, bf16_round_bits(f32_bits(wf))) << "half " << w[size_t(r * d + c)];
      }
  }
}

// Batch values of every magnitude in range split into three bfloat16 parts
// that sum to them exactly; padding rows are zeros; a value out of range is
// reported.
TEST(MatrixUnits, BatchSplitIsExactAndOutOfRangeIsReported) {
  const AmxGemmKernels* amx = amx_gemm();
  if (amx == nullptr) GTEST_SKIP() << "no matrix units";
  const int64_t n = 64, rows = 13;
  std::mt19937 gen(7);
  std::vector<float> x(size_t(rows * n));
  for (float& v : x) {
    // Random 24-bit significands with exponents across [-60, 59], some zeros.
    const uint32_t e = 127 - 60 + gen() % 120;
    const uint32_t bits = (gen() & 0x80000000u) | (e << 23) | (gen() & 0x7FFFFFu);
    v = gen() % 16 == 0 ? 0.0f : f32_from_bits(bits);
  }
  Aligned tiles(size_t(3 * 16 * n) * 2);
  uint16_t* t = tiles.as<uint16_t>();
  ASSERT_TRUE(amx->pack_x(x.data(), n, rows, n, t));
  for (int64_t b = 0; b < 16; ++b)
    for (int64_t k = 0; k < n; ++k) {
      // Step k / 32, part p: row (k % 32) / 2, element 2b + k % 2.
      const int64_t at = (k / 32) * 3 * 512 + ((k % 32) / 2) * 32 + 2 * b + k % 2;
      const double sum = double(bf16_value(t[at])) + double(bf16_value(t[at + 512])) +
                         double(bf16_value(t[at + 1024]));
      const double want = b < rows ? double(x[size_t(b * n + k)]) : 0.0;
      ASSERT_EQ(sum, want) << "row " << b << " column " << k;
    }
  for (const float bad : {INFINITY, NAN, 0x1p-61f, 0x1.000002p60f, 1e-40f}) {
    std::vector<float> y = x;
    y[size_t(5 * n + 40)] = bad;
    EXPECT_FALSE(amx->pack_x(y.data(), n, rows, n, t)) << bad;
  }
}

// The tile product against float64: M + S within (1.05 k + 4) u of the
// exact sum of |w x|, for two slabs, three batch blocks (a pair and an
// unpaired one) and a continuation; the unpaired block alone gives the same
// bits.
TEST(MatrixUnits, TileProductWithinRoundingOfFloat64) {
  const AmxGemmKernels* amx = amx_gemm();
  if (amx == nullptr) GTEST_SKIP() << "no matrix units";
  init_lut();
  const int64_t n = 128, rows = 32, B = 48, blocks = 3, block_elems = 3 * 16 * n;
  std::mt19937 gen(3);
  std::vector<uint16_t> w(size_t(rows * n));
  for (uint16_t& h : w) h = g_lut16[gen() & 0xFFFFu];
  std::vector<float> x(size_t(B * n));
  std::normal_distribution<float> nd;
  for (float& v : x) v = nd(gen);
  Aligned xp(size_t(blocks * block_elems) * 2), wh(size_t(rows * n) * 2), wl(size_t(rows * n) * 2);
  Aligned cm(size_t(rows * B) * 4), cs(size_t(rows * B) * 4);
  Aligned cm1(size_t(rows * 16) * 4), cs1(size_t(rows * 16) * 4);
  for (int64_t q = 0; q < blocks; ++q)
    ASSERT_TRUE(amx->pack_x(x.data() + q * 16 * n, n, 16, n, xp.as<uint16_t>() + q * block_elems));
  // Two calls of 64 columns each: the second continues the accumulators.
  for (int64_t k0 = 0; k0 < n; k0 += 64) {
    std::vector<uint16_t> slice(size_t(rows * 64));
    for (int64_t r = 0; r < rows; ++r)
      std::memcpy(&slice[size_t(r * 64)], &w[size_t(r * n + k0)], 64 * 2);
    amx->split_w(slice.data(), rows, 64, wh.as<uint16_t>(), wl.as<uint16_t>());
    const uint16_t* xs = xp.as<uint16_t>() + (k0 / 32) * 1536;
    amx->accumulate(wh.as<uint16_t>(), wl.as<uint16_t>(), rows / 16, xs, block_elems, 2, blocks,
                    cm.as<float>(), cs.as<float>(), k0 == 0);
    amx->accumulate(wh.as<uint16_t>(), wl.as<uint16_t>(), rows / 16, xs + 2 * block_elems,
                    block_elems, 2, 1, cm1.as<float>(), cs1.as<float>(), k0 == 0);
  }
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t b = 0; b < B; ++b) {
      double exact = 0, mag = 0;
      for (int64_t k = 0; k < n; ++k) {
        const double p = double(half_to_float(w[size_t(r * n + k)])) * x[size_t(b * n + k)];
        exact += p;
        mag += std::fabs(p);
      }
      const int64_t t = ((r / 16) * blocks + b / 16) * 256 + (r % 16) * 16 + b % 16;
      const float got = cm.as<float>()[t] + cs.as<float>()[t];
      EXPECT_LE(std::fabs(double(got) - exact), (1.05 * n + 4) * 0x1p-24 * mag) << r << ", " << b;
      if (b >= 32) {
        const int64_t t1 = (r / 16) * 256 + (r % 16) * 16 + b % 16;
        EXPECT_EQ(f32_bits(cm1.as<float>()[t1] + cs1.as<float>()[t1]), f32_bits(got))
            << r << ", " << b;
      }
    }
}

WZR_INSTANTIATE_TIER_SUITE(GemmTiers);

}  // namespace
