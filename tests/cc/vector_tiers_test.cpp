// Every tier of the build but the scalar one, one row each (from the tier
// registry): its decode and expansion probes against the decode table and
// the layout helper, its decompress against the scalar tier, its matvec and
// matmul bit for bit against the exact emulation of the summation order it
// promises (the vector tiers' fused chains, or the scalar order:
// TierProbes::fused_order) and within rounding of the scalar tier, and its
// decode under the directed rounding modes.  A tier the processor cannot run
// is skipped with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "reference.h"
#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

class VectorTierTest : public TierTest {
 protected:
  void SetUp() override {
    TierTest::SetUp();
    if (IsSkipped()) return;
    K = &kern();
    P = &probes();
  }
  // The summation order this tier's matvec and matmul promise.
  using RowSum = float (*)(const uint16_t*, const float*, int64_t, int, int64_t);
  RowSum row_sum() const { return P->fused_order ? vector_row_sum : scalar_row_sum; }
  const Kernels* K = nullptr;
  const TierProbes* P = nullptr;
  VariantGuard guard;
};

// ---------------------------------------------------------------------------
// Probes: decode and expansion.

TEST_P(VectorTierTest, DecodeOfEveryStateIsTheTableEntry) {
  const std::vector<uint32_t> s = all_states();
  const std::vector<float> table(g_lut32, g_lut32 + 65536);
  for (bool arith : {true, false}) {
    std::vector<float> out(65536, -1.0f);
    P->decode(s.data(), 65536, arith, out.data());
    EXPECT_TRUE(same_bits(out, table)) << (arith ? "arithmetic" : "table") << " decode";
    for (uint32_t i = 0; i < 65536; ++i)
      if (f32_bits(out[i]) != f32_bits(table[i])) {
        ADD_FAILURE() << "first mismatch at state " << i;
        break;
      }
  }
}

TEST_P(VectorTierTest, CancellingStatesDecodeToPositiveZero) {
  std::vector<uint32_t> zeros;
  for (uint32_t s = 0; s < 65536; ++s)
    if (g_lut16[s] == 0) zeros.push_back(s);
  ASSERT_EQ(zeros.size(), 9u);
  std::vector<uint32_t> padded = zeros;
  while (padded.size() % 16) padded.push_back(zeros[0]);
  for (bool arith : {true, false}) {
    std::vector<float> out(padded.size(), 1.0f);
    P->decode(padded.data(), int64_t(padded.size()), arith, out.data());
    for (float v : out) EXPECT_EQ(f32_bits(v), 0u);
  }
  for (DecodeVariant v : kVariants) {
    g_decode_variant = v;
    // R = 4: the top half of lane l's slot-0 chunk is state 0 of that lane,
    // the weight at row l / 4, column 2 (l % 4).  Plant the nine states there.
    {
      const int64_t m = 32, k = 64;
      std::vector<uint16_t> packed(m * k * 4 / 16, 0x1234);
      for (int l = 0; l < 9; ++l) packed[8 * l + 1] = uint16_t(zeros[l]);
      std::vector<uint16_t> W(m * k, 0xFFFF);
      K->decompress(packed.data(), W.data(), m, k, 4);
      for (int l = 0; l < 9; ++l) {
        ASSERT_EQ(state_at(packed.data(), k, 4, l / 4, 2 * (l % 4)), zeros[l]);
        EXPECT_EQ(W[(l / 4) * k + 2 * (l % 4)], 0x0000) << "lane " << l << " variant " << v;
      }
    }
    // R = 2: chunk c of lane l is word 4l + c and state 0 of a lane is its
    // chunk, so with every word a cancelling state the weights of state 0
    // (tile rows 0..7, even tile columns 0..6) all cancel.
    {
      const int64_t m = 32, k = 64;
      const std::vector<uint16_t> packed(m * k * 2 / 16, uint16_t(zeros[0]));
      std::vector<uint16_t> W(m * k, 0x1234), want(m * k, 0x4321);
      K->decompress(packed.data(), W.data(), m, k, 2);
      scalar_kernels()->decompress(packed.data(), want.data(), m, k, 2);
      EXPECT_TRUE(same_bits(W, want)) << "variant " << v;
      for (int64_t r = 0; r < m; ++r)
        for (int64_t c = 0; c < k; ++c)
          if (r % 16 < 8 && c % 16 < 8 && c % 2 == 0) {
            ASSERT_EQ(W[r * k + c], 0x0000) << r << "," << c << " variant " << v;
          }
    }
  }
}

TEST_P(VectorTierTest, ExpansionMatchesLayoutHelper) {
  for (int R = 1; R <= 4; ++R)
    for (uint32_t seed = 0; seed < 8; ++seed) {
      // Seed 0 is all ones, seed 1 all zeros: the wrap of lane 31 into lanes
      // 0 and 1 and the top bits of every chunk are then easy to read.
      std::vector<uint16_t> buf = random_packed(32, 32, R, seed + 10 * R);  // one group
      if (seed < 2) std::fill(buf.begin(), buf.end(), seed == 0 ? 0xFFFF : 0);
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
TEST_P(VectorTierTest, ExpansionOfEachSingleBitMatchesLayoutHelper) {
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

// ---------------------------------------------------------------------------
// Decompress.

// Every shape class of the group walk (one group column, a partial span of
// warps, full spans), one and two row blocks: the output equals the scalar
// decompress and the guard words on both sides of W are untouched.
TEST_P(VectorTierTest, DecompressShapesWriteExactlyW) {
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

// Decompress straight to float and to bfloat16 (where the tier has them):
// each weight its binary16 value widened, or the bfloat16 nearest it (ties
// to even, zeros keep their sign), rows ldd apart, nothing written between
// or around them.  The cancelling states (R = 2, every word one of them) put
// zeros in a quarter of W.
TEST_P(VectorTierTest, DecompressToFloatAndBf16) {
  ASSERT_EQ(K->decompress_f32 == nullptr, K->decompress_bf16 == nullptr);
  if (K->decompress_f32 == nullptr) GTEST_SKIP() << name() << " decodes via halves";
  std::vector<uint16_t> zeros;
  for (uint32_t s = 0; s < 65536; ++s)
    if (g_lut16[s] == 0) zeros.push_back(uint16_t(s));
  constexpr uint16_t kFill = 0xA5C3;
  const float fill = f32_from_bits(0x7FC0A5C3u);
  for (int64_t m : {32, 64})
    for (int64_t k : {64, 2112})
      for (int R = 1; R <= 4; ++R)
        for (bool cancelling : {false, true}) {
          if (cancelling && R != 2) continue;
          const auto packed = cancelling ? std::vector<uint16_t>(m * k * R / 16, zeros[0])
                                         : random_packed(m, k, R, 500 + R + int(k + m));
          std::vector<uint16_t> halves(m * k);
          scalar_kernels()->decompress(packed.data(), halves.data(), m, k, R);
          const int64_t ldd = k + 32;
          std::vector<float> want_f(m * ldd + 64, fill);
          std::vector<uint16_t> want_b(m * ldd + 64, kFill);
          for (int64_t r = 0; r < m; ++r)
            for (int64_t c = 0; c < k; ++c) {
              const float w = half_to_float(halves[r * k + c]);
              const uint32_t u = f32_bits(w);
              want_f[r * ldd + c] = w;
              want_b[r * ldd + c] = uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
            }
          for (DecodeVariant v : kVariants) {
            g_decode_variant = v;
            std::vector<float> got_f(want_f.size(), fill);
            std::vector<uint16_t> got_b(want_b.size(), kFill);
            K->decompress_f32(packed.data(), got_f.data(), m, k, ldd, R);
            K->decompress_bf16(packed.data(), got_b.data(), m, k, ldd, R);
            EXPECT_TRUE(same_bits(got_f, want_f) && same_bits(got_b, want_b))
                << "m=" << m << " k=" << k << " R=" << R << " cancelling=" << cancelling
                << " variant=" << v;
          }
        }
}

// Outputs of 4 MiB and more may be written by non-temporal stores when W is
// 64-byte aligned: the same bits as the scalar tier, aligned (streaming) and
// 32 bytes off (ordinary stores), nothing written outside W.
TEST_P(VectorTierTest, LargeDecompressEqualsScalarAlignedOrNot) {
  const int64_t m = 1024, k = 2048, n = m * k;  // 4 MiB of halves
  const int R = 2;
  const auto packed = random_packed(m, k, R, 4242);
  std::vector<uint16_t> want(n);
  scalar_kernels()->decompress(packed.data(), want.data(), m, k, R);
  constexpr int64_t kGuard = 64;  // halves, 128 bytes
  std::vector<uint16_t> buf(n + 3 * kGuard);
  uint16_t* aligned = buf.data() + kGuard;
  aligned += (64 - reinterpret_cast<uintptr_t>(aligned) % 64) % 64 / 2;
  for (int64_t off : {int64_t(0), int64_t(16)}) {
    uint16_t* W = aligned + off;
    std::fill(buf.begin(), buf.end(), uint16_t(0xA5C3));
    g_decode_variant = DECODE_ARITH;
    K->decompress(packed.data(), W, m, k, R);
    EXPECT_EQ(std::memcmp(W, want.data(), size_t(n) * 2), 0) << "offset " << off;
    EXPECT_TRUE(std::all_of(buf.data(), W, [](uint16_t v) { return v == 0xA5C3; }));
    EXPECT_TRUE(
        std::all_of(W + n, buf.data() + buf.size(), [](uint16_t v) { return v == 0xA5C3; }));
  }
}

TEST_P(VectorTierTest, BitsOutsideOneToFourRunTheFourBitKernels) {
  const auto packed = random_packed(32, 64, 4, 9);
  std::vector<uint16_t> r4(32 * 64), r9(32 * 64);
  K->decompress(packed.data(), r4.data(), 32, 64, 4);
  K->decompress(packed.data(), r9.data(), 32, 64, 9);
  EXPECT_TRUE(same_bits(r4, r9));
}

// ---------------------------------------------------------------------------
// Matvec and matmul.

// Shared inputs per R and the outputs every vector tier must reproduce.
constexpr int64_t kM = 64, kK = 2112, kB = 8;
constexpr float kScale = 0.625f;

struct Case {
  std::vector<uint16_t> packed;
  std::vector<float> x, y0, matmul_ref;
};

// The case at rate R whose reference adds in the order of row_sum.
template <class RowSum>
const Case& case_for(int R, RowSum row_sum) {
  static std::map<std::pair<int, RowSum>, Case> cache;
  auto it = cache.find({R, row_sum});
  if (it != cache.end()) return it->second;
  Case c;
  c.packed = random_packed(kM, kK, R, 900 + R);
  c.x = random_floats(size_t(kB * kK), 910 + R);
  c.y0 = random_floats(size_t(kB * kM), 920 + R);
  c.matmul_ref = c.y0;
  reference_multiply(row_sum, c.packed.data(), c.x.data(), c.matmul_ref.data(), kB, kM, kK, R,
                     kScale, true, 0, kM / 32);
  return cache.emplace(std::make_pair(R, row_sum), std::move(c)).first->second;
}

// A full batch of eight rows, every R and decode variant, against the
// emulation; matvec split over two calls (as the thread split does) gives
// the same bits.  Every vector tier therefore agrees with every other.
TEST_P(VectorTierTest, SameBitsAsEveryOtherVectorTier) {
  for (int R = 1; R <= 4; ++R) {
    const Case& c = case_for(R, row_sum());
    const std::vector<float> matvec_ref(c.matmul_ref.begin(), c.matmul_ref.begin() + kM);
    const auto xa = kernel_input(*K, c.x.data(), kB, kK), x1 = kernel_input(*K, c.x.data(), 1, kK);
    for (DecodeVariant v : kVariants) {
      g_decode_variant = v;
      std::vector<float> y = c.y0;
      K->matmul(c.packed.data(), xa.data(), y.data(), kB, kM, kK, R, kScale, true, 0, kM / 32);
      EXPECT_TRUE(same_bits(y, c.matmul_ref)) << "matmul R=" << R << " variant=" << v;
      std::vector<float> yv(c.y0.begin(), c.y0.begin() + kM);
      K->matvec(c.packed.data(), x1.data(), yv.data(), kM, kK, R, kScale, true, 0, 1);
      K->matvec(c.packed.data(), x1.data(), yv.data(), kM, kK, R, kScale, true, 1, kM / 32);
      EXPECT_TRUE(same_bits(yv, matvec_ref)) << "matvec R=" << R << " variant=" << v;
    }
  }
}

// Matvec and matmul over a table of block ranges, against the emulation of
// the vector order, bit for bit: rows inside the range get the emulated
// value (stored or added), rows outside keep their old contents (matvec's
// buffer is B rows long, and only its first row may change).  k = 64 has
// one warp only, 2112 an uneven warp split, 4096 two full spans.
TEST_P(VectorTierTest, MultiplyMatchesVectorOrderEmulation) {
  const int64_t m = 96, nblk = m / 32, B = 3;
  struct Range {
    int64_t b0, b1;
  };
  const Range ranges[] = {{0, nblk}, {1, 1}, {2, 1}, {1, 2}, {nblk - 1, nblk}};
  for (int R = 1; R <= 4; ++R)
    for (int64_t k : {64, 2112, 4096}) {
      const auto packed = random_packed(m, k, R, 300 + R + int(k));
      const auto x = random_floats(size_t(B * k), 400 + R);
      const auto xa = kernel_input(*K, x.data(), B, k), x1 = kernel_input(*K, x.data(), 1, k);
      const auto y0 = random_floats(size_t(B * m), 500 + R);
      for (bool accum : {false, true}) {
        std::vector<float> ref = y0;
        reference_multiply(row_sum(), packed.data(), x.data(), ref.data(), B, m, k, R, 0.375f,
                           accum, 0, nblk);
        for (const Range& r : ranges)
          for (DecodeVariant v : kVariants) {
            g_decode_variant = v;
            std::vector<float> want = y0, wantv = y0;
            for (int64_t b = 0; b < B; ++b)
              for (int64_t i = 32 * r.b0; i < 32 * r.b1; ++i) want[b * m + i] = ref[b * m + i];
            std::copy(want.begin(), want.begin() + m, wantv.begin());
            std::vector<float> got = y0;
            K->matmul(packed.data(), xa.data(), got.data(), B, m, k, R, 0.375f, accum, r.b0, r.b1);
            EXPECT_TRUE(same_bits(got, want))
                << "matmul R=" << R << " k=" << k << " range " << r.b0 << ".." << r.b1
                << " accum=" << accum << " variant=" << v;
            std::vector<float> gotv = y0;
            K->matvec(packed.data(), x1.data(), gotv.data(), m, k, R, 0.375f, accum, r.b0, r.b1);
            EXPECT_TRUE(same_bits(gotv, wantv))
                << "matvec R=" << R << " k=" << k << " range " << r.b0 << ".." << r.b1
                << " accum=" << accum << " variant=" << v;
          }
      }
    }
}

TEST_P(VectorTierTest, MatmulRowsEqualMatvecOfEachRow) {
  struct Run {
    int R;
    int64_t k;
    bool accum;
  };
  const Run runs[] = {{2, 2112, true}, {3, 2112, true}, {1, 4096, false}, {3, 4096, false}};
  const int64_t m = 64;
  for (const Run& run : runs) {
    const auto packed = random_packed(m, run.k, run.R, 40 + run.R);
    for (int64_t B = 1; B <= 8; ++B) {
      const auto x = random_floats(size_t(B * run.k), 50 + uint32_t(B));
      std::vector<float> y(B * m, 0.25f);
      K->matmul(packed.data(), kernel_input(*K, x.data(), B, run.k).data(), y.data(), B, m, run.k,
                run.R, 1.5f, run.accum, 0, m / 32);
      for (int64_t b = 0; b < B; ++b) {
        std::vector<float> yv(m, 0.25f);
        K->matvec(packed.data(), kernel_input(*K, x.data() + b * run.k, 1, run.k).data(), yv.data(),
                  m, run.k, run.R, 1.5f, run.accum, 0, m / 32);
        const std::vector<float> row(y.begin() + b * m, y.begin() + (b + 1) * m);
        EXPECT_TRUE(same_bits(row, yv))
            << "R=" << run.R << " k=" << run.k << " B=" << B << " b=" << b;
      }
    }
  }
}

// The arranged input is read with unaligned loads: placed at any float
// offset (and for every batch size) it gives the bits of the emulation.
TEST_P(VectorTierTest, ArrangedInputAtAnyOffset) {
  const int R = 2;
  const Case& c = case_for(R, row_sum());
  for (int64_t B : {1, 5, 8}) {
    std::vector<float> want(c.y0.begin(), c.y0.begin() + B * kM);
    reference_multiply(row_sum(), c.packed.data(), c.x.data(), want.data(), B, kM, kK, R, kScale,
                       false, 0, kM / 32);
    const std::vector<float> xa = kernel_input(*K, c.x.data(), B, kK);
    for (size_t offset : {1, 3, 8}) {
      std::vector<float> buf(xa.size() + offset);
      std::copy(xa.begin(), xa.end(), buf.begin() + offset);
      std::vector<float> y(size_t(B * kM));
      K->matmul(c.packed.data(), buf.data() + offset, y.data(), B, kM, kK, R, kScale, false, 0,
                kM / 32);
      EXPECT_TRUE(same_bits(y, want)) << "matmul B=" << B << " offset=" << offset;
      if (B == 1) {
        std::vector<float> yv(static_cast<size_t>(kM));
        K->matvec(c.packed.data(), buf.data() + offset, yv.data(), kM, kK, R, kScale, false, 0,
                  kM / 32);
        EXPECT_TRUE(same_bits(yv, want)) << "matvec offset=" << offset;
      }
    }
  }
}

TEST_P(VectorTierTest, OverwriteIgnoresNaNAlreadyInY) {
  const int64_t m = 64, k = 128, B = 4;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int R : {1, 2}) {
    const auto packed = random_packed(m, k, R, 80 + R);
    const auto x = random_floats(size_t(B * k), 81);
    std::vector<float> y(B * m, nan), yv(m, nan);
    K->matmul(packed.data(), kernel_input(*K, x.data(), B, k).data(), y.data(), B, m, k, R, 2.0f,
              false, 0, m / 32);
    K->matvec(packed.data(), kernel_input(*K, x.data(), 1, k).data(), yv.data(), m, k, R, 2.0f,
              false, 0, m / 32);
    for (float v : y) EXPECT_TRUE(std::isfinite(v)) << "R=" << R;
    for (float v : yv) EXPECT_TRUE(std::isfinite(v)) << "R=" << R;
  }
}

// The scalar and the vector tiers compute the same k products and sum them
// in different orders (plain multiplies and adds; fused chains).  Each result
// is within gamma_n * sum|w x| of the exact sum (n = k + 2 roundings at most
// on any path, gamma_n = n u / (1 - n u), u = 2^-24), so the two differ by at
// most twice that.  k is kept small so that one wrong weight (|w x| ~ 0.5)
// is far above the bound.
TEST_P(VectorTierTest, WithinRoundingOfScalar) {
  const int64_t m = 64, k = 256, B = 3;
  const float wscale = 1.25f;
  for (int R = 1; R <= 4; ++R) {
    const auto packed = random_packed(m, k, R, 60 + R);
    const auto x = random_floats(size_t(B * k), 70 + R);
    std::vector<float> ys(B * m), yv(B * m);
    scalar_kernels()->matmul(packed.data(), x.data(), ys.data(), B, m, k, R, wscale, false, 0, 2);
    K->matmul(packed.data(), kernel_input(*K, x.data(), B, k).data(), yv.data(), B, m, k, R, wscale,
              false, 0, 2);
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

// ---------------------------------------------------------------------------
// Directed rounding modes.  A tier whose decode rounds by fixed instructions
// decodes every state exactly to the table (a cancelling state to +0) in any
// mode, and so does its decompress; a tier whose decode follows the mode may
// be one half-precision step away.

TEST_P(VectorTierTest, DecodeUnderDirectedRounding) {
  const std::vector<uint32_t> states = all_states();
  std::vector<float> got(65536);
  for (int mode : kDirectedModes) {
    RoundingMode rm(mode);
    P->decode(states.data(), 65536, true, got.data());
    for (uint32_t s = 0; s < 65536; ++s) {
      if (!P->decode_follows_rounding_mode) {
        ASSERT_EQ(f32_bits(got[s]), f32_bits(g_lut32[s])) << "mode " << mode << " s=" << s;
      } else {
        // One step of a half in [2^-13, 4) is at most 2^-9; zero may carry
        // either sign.
        ASSERT_LE(std::fabs(got[s] - g_lut32[s]), 1.0f / 512) << "mode " << mode << " s=" << s;
      }
    }
  }
}

TEST_P(VectorTierTest, DecompressUnderDirectedRoundingEqualsScalar) {
  if (P->decode_follows_rounding_mode)
    GTEST_SKIP() << name() << ": the arithmetic decode follows the rounding mode";
  const int64_t m = 256, k = 2048;
  const int R = 3;  // ~70 cancelling weights among the 524288
  const auto packed = random_packed(m, k, R, 77);
  std::vector<uint16_t> want(m * k), got(m * k);
  scalar_kernels()->decompress(packed.data(), want.data(), m, k, R);
  ASSERT_GT(std::count(want.begin(), want.end(), uint16_t(0)), 0);
  for (int mode : kDirectedModes) {
    RoundingMode rm(mode);
    K->decompress(packed.data(), got.data(), m, k, R);
    EXPECT_TRUE(same_bits(got, want)) << "mode " << mode;
  }
}

// A build without vector tiers (for example on aarch64) has no rows.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorTierTest);
INSTANTIATE_TEST_SUITE_P(Tiers, VectorTierTest, ::testing::ValuesIn(tiers_but_scalar()),
                         tier_param_name);

}  // namespace
