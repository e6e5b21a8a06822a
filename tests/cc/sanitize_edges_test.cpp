// Every available tier's three kernels, for R = 1..4, on exact-size heap
// buffers (so an address sanitizer build catches any read or write past an
// end) and on the block-range edges: empty, reversed, single, last, full.
// Rows outside a range must keep their sentinel bits; rows inside must equal
// the full-range run bit for bit (results do not depend on the split).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "reference.h"
#include "wzr_trellis_cpu.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

// A heap array of exactly n elements: no slack after the last one, so one
// element too far lands in the sanitizer's red zone.
template <typename T>
struct Exact {
  explicit Exact(size_t n) : n(n), p(new T[n]) {}
  Exact(const std::vector<T>& v) : Exact(v.size()) {
    std::memcpy(p.get(), v.data(), n * sizeof(T));
  }
  T* data() { return p.get(); }
  const T* data() const { return p.get(); }
  void fill_bits(uint32_t bits) {
    for (size_t i = 0; i < n; ++i) std::memcpy(&p[i], &bits, sizeof(T));
  }
  size_t n;
  std::unique_ptr<T[]> p;
};

// Quiet NaN with a payload: a kernel that reads a row it should leave
// alone, or writes it, changes these bits.
constexpr uint32_t kSentinel = 0x7FC0BEEFu;

bool same_bits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

using Param = std::tuple<Tier, int>;  // (tier, R)

class SanitizeEdges : public TierTestP<Param> {
 protected:
  void SetUp() override {
    R_ = std::get<1>(GetParam());
    TierTestP<Param>::SetUp();
  }

  int R_ = 2;
  VariantGuard guard_;
};

// (m, k): one block and the smallest k; k = 2112 leaves one warp with
// extra steps; m = 96 gives a distinct middle and last block.
struct Shape {
  int64_t m, k;
};
constexpr Shape kShapes[] = {{32, 64}, {64, 2112}, {96, 128}};

TEST_P(SanitizeEdges, DecompressExactBuffersMatchScalar) {
  for (const Shape& s : kShapes)
    for (DecodeVariant v : {DECODE_ARITH, DECODE_LUT}) {
      g_decode_variant = v;
      const Exact<uint16_t> packed(random_packed(s.m, s.k, R_, uint32_t(11 * s.k + R_)));
      Exact<uint16_t> W(size_t(s.m * s.k)), ref(size_t(s.m * s.k));
      W.fill_bits(0xAAAAu);
      kern().decompress(packed.data(), W.data(), s.m, s.k, R_);
      scalar_kernels()->decompress(packed.data(), ref.data(), s.m, s.k, R_);
      EXPECT_TRUE(same_bits(W.data(), ref.data(), W.n * sizeof(uint16_t)))
          << "m=" << s.m << " k=" << s.k << " variant=" << v;
    }
}

// Runs matvec (B = 0) or matmul (B >= 1) over [b0, b1) into a sentinel-filled
// exact buffer and checks: rows outside untouched, rows inside equal to full.
void check_ranges(const Kernels& K, int R, const Shape& s, int64_t B) {
  const int64_t rows = B == 0 ? 1 : B;
  const int64_t nb = s.m / 32;
  const Exact<uint16_t> packed(random_packed(s.m, s.k, R, uint32_t(7 * s.m + s.k + R)));
  // The input as the kernels read it, in a buffer of exactly that size.
  const std::vector<float> x0 = random_floats(size_t(rows * s.k), uint32_t(3 * s.k + R));
  const Exact<float> x(kernel_input(K, x0.data(), rows, s.k));
  auto run = [&](float* y, bool accum, int64_t b0, int64_t b1) {
    if (B == 0) K.matvec(packed.data(), x.data(), y, s.m, s.k, R, 0.5f, accum, b0, b1);
    else K.matmul(packed.data(), x.data(), y, B, s.m, s.k, R, 0.5f, accum, b0, b1);
  };
  const size_t ny = size_t(rows * s.m);
  Exact<float> full(ny);
  full.fill_bits(kSentinel);  // overwrite mode must not read y
  run(full.data(), false, 0, nb);
  for (size_t i = 0; i < ny; ++i) ASSERT_NE(bits_of(full.data()[i]), kSentinel) << i;

  Exact<float> ones(ny), full_acc(ny);
  for (size_t i = 0; i < ny; ++i) ones.data()[i] = full_acc.data()[i] = 1.0f;
  run(full_acc.data(), true, 0, nb);

  struct Range {
    const char* what;
    int64_t b0, b1;
  };
  const Range ranges[] = {{"empty", 0, 0},
                          {"empty-last", nb, nb},
                          {"reversed", nb, 0},
                          {"single-first", 0, 1},
                          {"last", nb - 1, nb},
                          {"full", 0, nb},
                          {"middle", nb / 2, nb / 2 + 1}};
  for (const Range& r : ranges)
    for (bool accum : {false, true}) {
      Exact<float> y(ny);
      if (accum) std::memcpy(y.data(), ones.data(), ny * sizeof(float));
      else y.fill_bits(kSentinel);
      run(y.data(), accum, r.b0, r.b1);
      const Exact<float>& want = accum ? full_acc : full;
      for (int64_t b = 0; b < rows; ++b)
        for (int64_t i = 0; i < s.m; ++i) {
          const size_t at = size_t(b * s.m + i);
          const bool inside = i >= 32 * r.b0 && i < 32 * r.b1;
          const uint32_t expect =
              inside ? bits_of(want.data()[at]) : (accum ? bits_of(1.0f) : kSentinel);
          ASSERT_EQ(bits_of(y.data()[at]), expect)
              << r.what << " [" << r.b0 << ", " << r.b1 << ") accum=" << accum << " B=" << B
              << " m=" << s.m << " k=" << s.k << " row " << b << "/" << i;
        }
    }
}

TEST_P(SanitizeEdges, MatvecBlockRanges) {
  for (const Shape& s : kShapes) check_ranges(kern(), R_, s, 0);
}

TEST_P(SanitizeEdges, MatmulBlockRanges) {
  for (const Shape& s : kShapes)
    for (int64_t B : {1, 3, 8}) check_ranges(kern(), R_, s, B);
}

// Decode variants must not change any multiply result of a tier.
TEST_P(SanitizeEdges, VariantsAgreeOnExactBuffers) {
  const Shape s{64, 2112};
  const Exact<uint16_t> packed(random_packed(s.m, s.k, R_, 99));
  const std::vector<float> x0 = random_floats(size_t(8 * s.k), 98);
  const Exact<float> x(kernel_input(kern(), x0.data(), 8, s.k));
  Exact<float> ya(size_t(8 * s.m)), yl(size_t(8 * s.m));
  g_decode_variant = DECODE_ARITH;
  kern().matmul(packed.data(), x.data(), ya.data(), 8, s.m, s.k, R_, 1.0f, false, 0, s.m / 32);
  g_decode_variant = DECODE_LUT;
  kern().matmul(packed.data(), x.data(), yl.data(), 8, s.m, s.k, R_, 1.0f, false, 0, s.m / 32);
  EXPECT_TRUE(same_bits(ya.data(), yl.data(), ya.n * sizeof(float)));
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(g_tier_names[std::get<0>(info.param)]) + "_R" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllTiers, SanitizeEdges,
                         ::testing::Combine(::testing::ValuesIn(build_tiers()),
                                            ::testing::Range(1, 5)),
                         param_name);

}  // namespace
