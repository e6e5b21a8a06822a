// The two 512-bit tiers (AVX-512, AVX-512 FP16) against the decode table,
// the layout helpers, the scalar decompress and the exact emulation of the
// vector tiers' summation order.  Each test runs once per tier and skips a
// tier the machine cannot run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "reference.h"
#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

struct ZmmTier {
  const char* name;
  Tier tier;
  const Kernels* (*kernels)();
  const TierProbes* (*probes)();
};

// Names the tier in failure messages instead of dumping the struct's bytes.
void PrintTo(const ZmmTier& t, std::ostream* os) { *os << t.name; }

const ZmmTier kZmmTiers[] = {
    {"avx512", TIER_AVX512, avx512_kernels, avx512_probes},
    {"avx512fp16", TIER_AVX512FP16, avx512fp16_kernels, avx512fp16_probes},
};

// Restores the process-wide decode variant when a test ends.
struct VariantGuard {
  DecodeVariant saved = g_decode_variant;
  ~VariantGuard() { g_decode_variant = saved; }
};

constexpr DecodeVariant kVariants[] = {DECODE_AUTO, DECODE_ARITH, DECODE_LUT};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

class ZmmTierTest : public ::testing::TestWithParam<ZmmTier> {
 protected:
  void SetUp() override {
    init_lut();
    if (!tier_available(GetParam().tier))
      GTEST_SKIP() << "tier " << GetParam().name << " is not available on this machine";
    K = GetParam().kernels();
    P = GetParam().probes();
    ASSERT_NE(K, nullptr);
    ASSERT_NE(P, nullptr);
  }
  const Kernels* K = nullptr;
  const TierProbes* P = nullptr;
  VariantGuard guard;
};

TEST_P(ZmmTierTest, DecodeOfEveryStateIsTheTableEntry) {
  std::vector<uint32_t> s(65536);
  for (uint32_t i = 0; i < 65536; ++i) s[i] = i;
  const std::vector<float> table(g_lut32, g_lut32 + 65536);
  for (bool arith : {true, false}) {
    std::vector<float> out(65536, -1.0f);
    P->decode(s.data(), 65536, arith, out.data());
    EXPECT_TRUE(same_bits(out, table)) << (arith ? "arithmetic" : "table") << " decode";
  }
}

TEST_P(ZmmTierTest, CancellingStatesDecodeToPositiveZero) {
  std::vector<uint32_t> zeros;
  for (uint32_t s = 0; s < 65536; ++s)
    if (g_lut16[s] == 0) zeros.push_back(s);
  ASSERT_EQ(zeros.size(), 9u);
  while (zeros.size() % 16) zeros.push_back(zeros[0]);
  for (bool arith : {true, false}) {
    std::vector<float> out(zeros.size(), 1.0f);
    P->decode(zeros.data(), int64_t(zeros.size()), arith, out.data());
    for (float v : out) EXPECT_EQ(f32_bits(v), 0u);
  }
  // R = 4: the top half of lane l's slot-0 chunk is state 0 of that lane,
  // the weight at row l / 4, column 2 (l % 4).  Plant the nine states there.
  const int64_t m = 32, k = 64;
  std::vector<uint16_t> packed(m * k * 4 / 16, 0x1234);
  for (int l = 0; l < 9; ++l) packed[8 * l + 1] = uint16_t(zeros[l]);
  std::vector<uint16_t> W(m * k, 0xFFFF);
  K->decompress(packed.data(), W.data(), m, k, 4);
  for (int l = 0; l < 9; ++l) {
    ASSERT_EQ(state_at(packed.data(), k, 4, l / 4, 2 * (l % 4)), zeros[l]);
    EXPECT_EQ(W[(l / 4) * k + 2 * (l % 4)], 0x0000) << "lane " << l;
  }
}

TEST_P(ZmmTierTest, ExpansionMatchesLayoutHelper) {
  for (int R = 1; R <= 4; ++R)
    for (uint32_t seed : {1u, 2u, 3u}) {
      const auto buf = random_packed(32, 32, R, seed + 10 * R);  // one group: 64R words
      alignas(64) uint32_t want[4][8][32];
      alignas(64) uint32_t got[4][8][32];
      std::memset(got, 0xAB, sizeof got);
      unpack_group_states_r(R, buf.data(), want);
      P->expand_group(buf.data(), R, &got[0][0][0]);
      EXPECT_EQ(std::memcmp(got, want, sizeof want), 0) << "R=" << R << " seed=" << seed;
    }
}

// Every packed bit alone: the expansion routes each bit of a group to the
// states the layout helper gives it (one group is 64R words, 1024R bits).
TEST_P(ZmmTierTest, ExpansionOfEachSingleBitMatchesLayoutHelper) {
  for (int R = 1; R <= 4; ++R) {
    const int words = 64 * R;
    std::vector<uint16_t> buf(words, 0);
    int bad = 0;
    for (int bit = 0; bit < 16 * words && bad < 5; ++bit) {
      buf.assign(words, 0);
      buf[bit / 16] = uint16_t(1u << (bit % 16));
      alignas(64) uint32_t want[4][8][32];
      alignas(64) uint32_t got[4][8][32];
      std::memset(got, 0xAB, sizeof got);
      unpack_group_states_r(R, buf.data(), want);
      P->expand_group(buf.data(), R, &got[0][0][0]);
      if (std::memcmp(got, want, sizeof want) != 0) {
        ++bad;
        ADD_FAILURE() << "R=" << R << " bit=" << bit;
      }
    }
  }
}

TEST_P(ZmmTierTest, DecompressEqualsScalarUnderEveryVariant) {
  const int64_t m = 64, k = 2112;
  for (int R = 1; R <= 4; ++R) {
    const auto packed = random_packed(m, k, R, 40 + R);
    std::vector<uint16_t> want(m * k);
    scalar_kernels()->decompress(packed.data(), want.data(), m, k, R);
    for (DecodeVariant v : kVariants) {
      g_decode_variant = v;
      std::vector<uint16_t> got(m * k, 0x7E00);
      K->decompress(packed.data(), got.data(), m, k, R);
      EXPECT_TRUE(same_bits(got, want)) << "R=" << R << " variant=" << v;
    }
  }
}

// Every shape class of the group walk (one group column, a partial span of
// warps, full spans), one and two row blocks: the output equals the scalar
// decompress and the guard words on both sides of W are untouched.
TEST_P(ZmmTierTest, DecompressShapesWriteExactlyW) {
  constexpr int64_t kGuard = 64;
  for (int64_t m : {32, 64})
    for (int64_t k : {64, 2112, 4096})
      for (int R = 1; R <= 4; ++R) {
        const auto packed = random_packed(m, k, R, 700 + R + int(k + m));
        std::vector<uint16_t> want(m * k);
        scalar_kernels()->decompress(packed.data(), want.data(), m, k, R);
        for (DecodeVariant v : kVariants) {
          g_decode_variant = v;
          std::vector<uint16_t> buf(m * k + 2 * kGuard, 0xA5C3);
          K->decompress(packed.data(), buf.data() + kGuard, m, k, R);
          const std::vector<uint16_t> got(buf.begin() + kGuard, buf.end() - kGuard);
          EXPECT_TRUE(same_bits(got, want))
              << "m=" << m << " k=" << k << " R=" << R << " variant=" << v;
          for (int64_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(buf[i], 0xA5C3) << "guard before W, m=" << m << " k=" << k << " R=" << R;
            ASSERT_EQ(buf[kGuard + m * k + i], 0xA5C3)
                << "guard after W, m=" << m << " k=" << k << " R=" << R;
          }
        }
      }
}

// Matvec and matmul over a table of block ranges, against the emulation of
// the vector order, bit for bit: rows inside the range get the emulated
// value (stored or added), rows outside keep their old contents.
TEST_P(ZmmTierTest, MultiplyMatchesVectorOrderEmulation) {
  const int64_t m = 96, nblk = m / 32, B = 3;
  struct Range { int64_t b0, b1; };
  const Range ranges[] = {{0, nblk}, {1, 1}, {2, 1}, {1, 2}, {nblk - 1, nblk}};
  for (int R = 1; R <= 4; ++R)
    for (int64_t k : {64, 2112, 4096}) {
      const auto packed = random_packed(m, k, R, 300 + R + int(k));
      const auto x = random_floats(size_t(B * k), 400 + R);
      const auto y0 = random_floats(size_t(B * m), 500 + R);
      for (bool accum : {false, true}) {
        std::vector<float> ref = y0;
        reference_multiply(vector_row_sum, packed.data(), x.data(), ref.data(), B, m, k, R,
                           0.375f, accum, 0, nblk);
        for (const Range& r : ranges)
          for (DecodeVariant v : kVariants) {
            g_decode_variant = v;
            std::vector<float> want = y0;
            for (int64_t b = 0; b < B; ++b)
              for (int64_t i = 32 * r.b0; i < 32 * r.b1; ++i) want[b * m + i] = ref[b * m + i];
            std::vector<float> got = y0;
            K->matmul(packed.data(), x.data(), got.data(), B, m, k, R, 0.375f, accum, r.b0, r.b1);
            EXPECT_TRUE(same_bits(got, want)) << "matmul R=" << R << " k=" << k << " range "
                                              << r.b0 << ".." << r.b1 << " accum=" << accum
                                              << " variant=" << v;
            std::vector<float> gotv(y0.begin(), y0.begin() + m);
            std::vector<float> wantv(want.begin(), want.begin() + m);
            K->matvec(packed.data(), x.data(), gotv.data(), m, k, R, 0.375f, accum, r.b0, r.b1);
            EXPECT_TRUE(same_bits(gotv, wantv)) << "matvec R=" << R << " k=" << k << " range "
                                                << r.b0 << ".." << r.b1 << " accum=" << accum
                                                << " variant=" << v;
          }
      }
    }
}

TEST_P(ZmmTierTest, MatmulRowsEqualMatvecOfEachRow) {
  const int64_t m = 64, k = 4096, B = 8;
  for (int R : {1, 3}) {
    const auto packed = random_packed(m, k, R, 60 + R);
    const auto x = random_floats(size_t(B * k), 70 + R);
    std::vector<float> y(B * m);
    K->matmul(packed.data(), x.data(), y.data(), B, m, k, R, 1.25f, false, 0, m / 32);
    for (int64_t b = 0; b < B; ++b) {
      std::vector<float> row(m), want(y.begin() + b * m, y.begin() + (b + 1) * m);
      K->matvec(packed.data(), x.data() + b * k, row.data(), m, k, R, 1.25f, false, 0, m / 32);
      EXPECT_TRUE(same_bits(row, want)) << "R=" << R << " row " << b;
    }
  }
}

TEST_P(ZmmTierTest, OverwriteIgnoresNaNAlreadyInY) {
  const int64_t m = 64, k = 128;
  const auto packed = random_packed(m, k, 2, 80);
  const auto x = random_floats(size_t(2 * k), 81);
  std::vector<float> y(2 * m, std::nanf("")), yv(m, std::nanf(""));
  K->matmul(packed.data(), x.data(), y.data(), 2, m, k, 2, 1.0f, false, 0, m / 32);
  K->matvec(packed.data(), x.data(), yv.data(), m, k, 2, 1.0f, false, 0, m / 32);
  for (float v : y) EXPECT_FALSE(std::isnan(v));
  for (float v : yv) EXPECT_FALSE(std::isnan(v));
}

INSTANTIATE_TEST_SUITE_P(Tiers, ZmmTierTest, ::testing::ValuesIn(kZmmTiers),
                         [](const ::testing::TestParamInfo<ZmmTier>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
