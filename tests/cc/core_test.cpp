// Kernel-core tests: conversions, the value code and its tables, the packed
// layout (lane formula against the stream-window definition), traversal
// coverage and the scalar decompress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reference.h"
#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

using namespace wzr_cpu;

namespace {

float bits_to_float(uint32_t u) { return f32_from_bits(u); }

TEST(Conversions, FloatToHalfEdges) {
  // Halfway cases show ties going to the even pattern: 1 + 2^-11 lies between 0x3C00 and 0x3C01
  // and gives 0x3C00, while 1 + 3 * 2^-11 lies between 0x3C01 and 0x3C02 and gives 0x3C02. 65520
  // is the tie above the largest finite half, 65504, and becomes infinity. 2^-15 would fit a
  // subnormal half, but the conversion flushes it to zero; -1e-7 shows that the sign survives.
  struct Case {
    float f;
    uint16_t h;
  } cases[] = {{65504.0f, 0x7BFF},
               {65520.0f, 0x7C00},
               {70000.0f, 0x7C00},
               {-std::numeric_limits<float>::infinity(), 0xFC00},
               {std::ldexp(1.0f, -14), 0x0400},
               {std::ldexp(1.0f, -15), 0x0000},
               {-1e-7f, 0x8000},
               {1.0f + std::ldexp(1.0f, -11), 0x3C00},
               {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
               {1.0f, 0x3C00},
               {-2.0f, 0xC000},
               {0.0f, 0x0000},
               {-0.0f, 0x8000}};
  for (const auto& c : cases) EXPECT_EQ(float_to_half_rn(c.f), c.h) << c.f;
  // A NaN must stay a NaN. The payload bit of 0xFF800001 is below the ten mantissa bits a half
  // keeps, so plain truncation would leave the pattern of minus infinity; the quiet bit is set
  // instead and the sign is kept.
  EXPECT_EQ(float_to_half_rn(bits_to_float(0x7FC00001u)), 0x7E00);
  EXPECT_EQ(float_to_half_rn(bits_to_float(0xFF800001u)), 0xFE00);
}

TEST(Conversions, HalfToFloatEdges) {
  // Widening keeps subnormals, unlike the narrowing direction: 0x8200 is -512 * 2^-24 = -2^-15.
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_EQ(half_to_float(0x8200), -std::ldexp(1.0f, -15));
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  // Compared as bits because a NaN equals nothing, itself included. The payload moves up 13
  // places: 0x201 << 13 = 0x402000. The next line needs bits too, since -0.0f == 0.0f.
  EXPECT_EQ(f32_bits(half_to_float(0x7E01)), 0x7FC02000u);
  EXPECT_EQ(f32_bits(half_to_float(0x8000)), 0x80000000u);
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  // Every finite half round-trips exactly.
  for (uint32_t h = 0; h < 65536; ++h) {
    // Leaves out infinities and NaNs (exponent field 31) as well as zeros and subnormals (field
    // 0). A subnormal cannot come back: 0x0200 widens to 2^-15, which float_to_half_rn turns into
    // zero.
    if ((h & 0x7C00) == 0x7C00 || (h & 0x7C00) == 0) continue;
    ASSERT_EQ(float_to_half_rn(half_to_float(uint16_t(h))), h);
  }
}

TEST(DecodeTables, TestVectorsAndZeros) {
  init_lut();
  EXPECT_EQ(g_lut16[0], 0x3A25);
  EXPECT_EQ(g_lut16[1], 0xBB5B);
  EXPECT_EQ(g_lut16[0x1234], 0xC066);
  EXPECT_EQ(g_lut16[0xFFFF], 0xB110);
  // State 0 worked through: the low half 0x31C4 is 369/2048 and the high half 0x38B4 is 1204/2048.
  // Their sum, 1573/2048, is the half 0x3A25 expected for g_lut16[0] above.
  EXPECT_EQ(code_word(0) & 0xFFFFu, 0x31C4u);
  EXPECT_EQ(code_word(0) >> 16, 0x38B4u);
  int pos_zero = 0, neg_zero = 0;
  float lo = 0, hi = 0;
  for (uint32_t s = 0; s < 65536; ++s) {
    // Bit comparison, so that a table entry with the wrong sign of zero is caught.
    ASSERT_EQ(f32_bits(g_lut32[s]), f32_bits(half_to_float(g_lut16[s])));
    ASSERT_EQ(g_lut16[s], decode_state_half(s));
    pos_zero += g_lut16[s] == 0x0000;
    neg_zero += g_lut16[s] == 0x8000;
    lo = std::min(lo, g_lut32[s]);
    hi = std::max(hi, g_lut32[s]);
  }
  // States whose two halves cancel must hold +0. A decode that summed them under downward rounding
  // would produce 0x8000 and show up in neg_zero.
  EXPECT_EQ(pos_zero, 9);
  EXPECT_EQ(neg_zero, 0);
  // Exact equality is sound here, because table entries are widened halves and both limits are
  // representable in float.
  EXPECT_EQ(lo, -3.95703125f);
  EXPECT_EQ(hi, 3.97265625f);
}

// Stream-window reference: the state of lane l, index j, slot c is the
// 16-bit window at bit R*(8l+j) of the circular stream C[c][0..31].
template <int R>
uint32_t window_state(const uint16_t* group, int slot, int l, int j) {
  // Written bit by bit, without the shifts of the code under test, so that the two are unlikely to
  // share a mistake.
  uint32_t chunk[32];
  for (int ll = 0; ll < 32; ++ll) {
    // Lane value from its 2R words, little-endian; then chunk `slot`.
    uint32_t bits = 0;
    for (int b = 0; b < 8 * R; ++b) {
      // A lane value has 32R bits, 8R for each of the four slots, so a chunk may straddle words.
      // With R = 3 and slot 1 it covers bits 24..47: the high byte of word 1 and the whole of word
      // 2.
      const int pos = 8 * R * slot + b;  // bit of the lane value
      const uint16_t word = group[2 * R * ll + pos / 16];
      bits |= uint32_t((word >> (pos % 16)) & 1u) << b;
    }
    chunk[ll] = bits;
  }
  const int total = 256 * R;
  uint32_t s = 0;
  for (int b = 0; b < 16; ++b) {
    // The modulo closes the stream into a ring. With R = 1, l = 31, j = 7 the window starts at bit
    // 255, then takes the eight bits of lane 0 and the first seven of lane 1.
    const int pos = (R * (8 * l + j) + b) % total;  // stream bit, MSB-first per chunk
    const int ll = pos / (8 * R), within = pos % (8 * R);
    // Chunks are gathered with bit 0 lowest but streamed from the top bit down, hence the reversed
    // index. The first stream bit ends up as bit 15 of the state.
    const uint32_t bit = (chunk[ll] >> (8 * R - 1 - within)) & 1u;
    s = (s << 1) | bit;
  }
  return s;
}

// Returns void because ASSERT_EQ needs that. A failure therefore ends only this helper, and the
// caller goes on to the next R.
template <int R>
void check_lane_formula(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> group(64 * R);
  for (int trial = 0; trial < 20; ++trial) {
    for (auto& w : group) w = uint16_t(rng());
    alignas(64) uint32_t states[4][8][32];
    unpack_group_states<R>(group.data(), states);
    for (int slot = 0; slot < 4; ++slot)
      for (int l = 0; l < 32; ++l)
        for (int j = 0; j < 8; ++j)
          ASSERT_EQ(states[slot][j][l], window_state<R>(group.data(), slot, l, j))
              << "R=" << R << " slot=" << slot << " l=" << l << " j=" << j;
  }
}

TEST(Layout, LaneFormulaMatchesStreamWindows) {
  check_lane_formula<1>(1);
  check_lane_formula<2>(2);
  check_lane_formula<3>(3);
  check_lane_formula<4>(4);
}

TEST(Layout, TraversalVisitsEveryGroupOnce) {
  // The widths cover fewer groups than warps (64 gives 2 groups for 32 warps), an even split
  // (2048, 4096) and uneven ones (2112 gives 66 groups, two per warp plus one further pair).
  for (int64_t k : {64, 192, 2048, 2112, 4096, 8256}) {
    const Geom g = Geom::make(32, k, 2);
    std::vector<int> seen(k / 32, 0);
    for (int w = 0; w < 32; ++w)
      for (int64_t ki = 0; ki < g.warp_steps(w); ++ki) {
        const int64_t Q = Geom::group_col(w, ki);
        // These bounds must be fatal: Q indexes seen just below.
        ASSERT_GE(Q, 0);
        ASSERT_LT(Q, k / 32) << "k=" << k;
        seen[Q]++;
      }
    for (int64_t Q = 0; Q < k / 32; ++Q) EXPECT_EQ(seen[Q], 1) << "k=" << k << " Q=" << Q;
  }
  const Geom g = Geom::make(64, 2112, 3);
  EXPECT_EQ(g.k_per_block, 2);
  EXPECT_EQ(g.warp_rem, 1);
  // The step counts 16-bit words for one block of 32 rows: 66 groups of 64 * R words, here 12672.
  // It does not depend on m.
  EXPECT_EQ(g.weight_row_step, (2112 / 32) * 64 * 3);
}

std::vector<uint16_t> decompress_with(const Kernels& kern, const std::vector<uint16_t>& packed,
                                      int64_t m, int64_t k, int R) {
  // The filler is about -427 as a half, far outside the decoded range of roughly -3.96 to 3.97, so
  // a weight the kernel fails to write cannot pass for a decoded one.
  std::vector<uint16_t> W(m * k, 0xDEAD);
  kern.decompress(packed.data(), W.data(), m, k, R);
  return W;
}

TEST(ScalarDecompress, SingleBitR1) {
  init_lut();
  std::vector<uint16_t> packed(32 * 64 / 16, 0);
  // With R = 1 this is the top bit of lane 0's chunk in slot 1, so it is bit 0 of that slot's
  // 256-bit stream. Sixteen windows contain it, those starting at bits 241..255 and 0, which is
  // why there are sixteen hits. The window at 241 sees it last and yields state 1, the 0xBB5B at
  // (23, 5).
  packed[0] = 0x8000;
  const auto W = decompress_with(*scalar_kernels(), packed, 32, 64, 1);
  struct Hit {
    int r, c;
    uint16_t v;
  } hits[] = {{16, 0, 0xB7F8},  {23, 5, 0xBB5B},  {23, 6, 0xBC5E},  {23, 7, 0x3C3F},
              {23, 12, 0x392A}, {23, 13, 0x3C44}, {23, 14, 0xB7B9}, {23, 15, 0x3560},
              {31, 4, 0x3B74},  {31, 5, 0x3924},  {31, 6, 0xBC3C},  {31, 7, 0x3B6E},
              {31, 12, 0xB892}, {31, 13, 0x3D2E}, {31, 14, 0x3522}, {31, 15, 0x381F}};
  std::set<int> special;
  for (const auto& h : hits) {
    EXPECT_EQ(W[h.r * 64 + h.c], h.v) << h.r << "," << h.c;
    special.insert(h.r * 64 + h.c);
  }
  for (int i = 0; i < 32 * 64; ++i)
    if (!special.count(i)) {
      // A window without the set bit is state 0, so a changed value here means that the bit leaked
      // into a wrong slot or lane.
      ASSERT_EQ(W[i], 0x3A25) << i;
    }
}

// Writes every weight from the (row, col) -> state mapping, independently of
// the kernel's traversal.
std::vector<uint16_t> reference_decompress(const std::vector<uint16_t>& packed, int64_t m,
                                           int64_t k, int R) {
  // Reads g_lut16 directly, so init_lut() must have run first.
  std::vector<uint16_t> W(m * k);
  for (int64_t row = 0; row < m; ++row)
    for (int64_t col = 0; col < k; ++col)
      W[row * k + col] = g_lut16[wzr_test::state_at(packed.data(), k, R, row, col)];
  return W;
}

TEST(ScalarDecompress, MatchesMappingReference) {
  init_lut();
  std::mt19937 rng(7);
  for (int R = 1; R <= 4; ++R)
    for (auto mk : {std::pair<int64_t, int64_t>{32, 64}, {64, 192}, {32, 2112}}) {
      const auto [m, k] = mk;
      // R bits per weight packed into 16-bit words: 32 x 64 at R = 3 takes 384 words, two groups
      // of 192.
      std::vector<uint16_t> packed(m * k * R / 16);
      for (auto& w : packed) w = uint16_t(rng());
      EXPECT_EQ(decompress_with(*scalar_kernels(), packed, m, k, R),
                reference_decompress(packed, m, k, R))
          << "R=" << R << " m=" << m << " k=" << k;
    }
}

TEST(ScalarDecompress, ConstantWordsGiveConstantWeights) {
  init_lut();
  for (int R = 1; R <= 4; ++R) {
    // Uniform input makes each window 0xFFFF or 0 wherever it starts, so the expected weight does
    // not depend on the layout. A failure here points at state extraction or the table, not at the
    // row and column mapping.
    const std::vector<uint16_t> ones(64 * 128 * R / 16, 0xFFFF), zeros(64 * 128 * R / 16, 0);
    for (uint16_t v : decompress_with(*scalar_kernels(), ones, 64, 128, R)) ASSERT_EQ(v, 0xB110);
    for (uint16_t v : decompress_with(*scalar_kernels(), zeros, 64, 128, R)) ASSERT_EQ(v, 0x3A25);
  }
}

TEST(Dispatch, RegistryRowsAreConsistent) {
  ASSERT_GE(int(TIER_COUNT), 1);
  EXPECT_STREQ(g_tier_names[TIER_SCALAR], "scalar");
  std::set<std::string> names;
  for (int t = 0; t < TIER_COUNT; ++t) {
    const TierRecords& rec = tier_records(Tier(t));
    // The tier's number serves as the index into g_tiers, g_tier_names and the records alike, so a
    // row inserted in only one of them, or in another order, fails here.
    EXPECT_EQ(g_tiers[t].tier, Tier(t));
    EXPECT_STREQ(g_tiers[t].name, g_tier_names[t]);
    EXPECT_EQ(rec.tier, Tier(t));
    EXPECT_STREQ(rec.name, g_tier_names[t]);
    // Every family has a record: the tier's own or the scalar one.
    EXPECT_NE(rec.kernels, nullptr) << g_tier_names[t];
    EXPECT_NE(rec.probes, nullptr) << g_tier_names[t];
    EXPECT_NE(rec.quant, nullptr) << g_tier_names[t];
    EXPECT_NE(rec.gemm, nullptr) << g_tier_names[t];
    EXPECT_NE(rec.fht, nullptr) << g_tier_names[t];
    EXPECT_TRUE(names.insert(g_tier_names[t]).second) << "duplicate name " << g_tier_names[t];
  }
  // The automatic choice is the highest available row, whatever the list.
  int highest = TIER_SCALAR;
  // Later rows overwrite earlier ones, so row order is preference order: moving a tier within the
  // list changes what "auto" selects.
  for (int t = 0; t < TIER_COUNT; ++t)
    if (tier_available(Tier(t))) highest = t;
  EXPECT_EQ(int(resolve_auto()), highest);
}

// The tiers this build compiled (CMake's wzr_tier lines, WZR_EXPECTED_TIERS)
// are exactly the registry's rows: a tier whose registry line is missing or
// whose build switch does not reach the registry fails here.
TEST(Dispatch, RegistryHasTheTiersTheBuildCompiled) {
  std::set<std::string> expected;
  std::string list = WZR_EXPECTED_TIERS;
  for (size_t start = 0; start <= list.size();) {
    // For the last name find returns npos, which min cuts to the list's size; start then becomes
    // size + 1 and the loop ends. An empty item, as after a trailing comma, is inserted as an
    // empty name and makes the comparison fail.
    const size_t end = std::min(list.find(',', start), list.size());
    expected.insert(list.substr(start, end - start));
    start = end + 1;
  }
  // Sets ignore order and merge duplicates; RegistryRowsAreConsistent checks those.
  const std::set<std::string> built(g_tier_names, g_tier_names + TIER_COUNT);
  EXPECT_EQ(built, expected);
}

// A family a tier does not provide is the scalar tier's record (Note [Family
// fallback]); the test tier provides only the decode kernels and probes.
TEST(Dispatch, FamiliesFallBackToScalar) {
  const TierRecords& scalar = tier_records(TIER_SCALAR);
  for (int t = 0; t < TIER_COUNT; ++t) {
    const TierRecords& rec = tier_records(Tier(t));
    // Found by name at run time, so the test still compiles in builds that lack this tier.
    if (std::string(rec.name) != "testscalar") continue;
    EXPECT_NE(rec.kernels, scalar.kernels);
    EXPECT_NE(rec.probes, scalar.probes);
    EXPECT_EQ(rec.quant, scalar.quant);
    EXPECT_EQ(rec.gemm, scalar.gemm);
    EXPECT_EQ(rec.fht, scalar.fht);
    return;
  }
  GTEST_SKIP() << "tier testscalar is not part of this build (WZR_TEST_TIER off)";
}

TEST(Dispatch, NamesAndSelection) {
  EXPECT_TRUE(tier_available(TIER_SCALAR));
  EXPECT_FALSE(tier_cpu_supported(Tier(7)));
  // One past the last row: it must be reported as unavailable, not looked up.
  EXPECT_FALSE(tier_available(Tier(TIER_COUNT)));
  // Names are case-sensitive, so the upper-case spelling is refused.
  EXPECT_THROW(set_tier_by_name("AVX2"), std::runtime_error);
  std::string choices;
  // Each name brings its own separator and "auto" closes the list, so the expected message follows
  // the registry's rows and order in any build.
  for (int t = 0; t < TIER_COUNT; ++t) choices += std::string(g_tier_names[t]) + "|";
  try {
    set_tier_by_name("bogus");
    ADD_FAILURE() << "unknown tier accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "unknown wzr CPU isa tier: bogus (want " + choices + "auto)");
  }
  set_tier_by_name("scalar");
  EXPECT_STREQ(active_name(), "scalar");
  set_tier_by_name("auto");
  EXPECT_EQ(std::string(active_name()), g_tier_names[resolve_auto()]);
  for (int t = 0; t < TIER_COUNT; ++t) {
    if (tier_available(Tier(t))) continue;
    // Start from a known tier, so that the check after the refused selection proves the active
    // tier was left alone.
    set_tier_by_name("scalar");
    try {
      set_tier_by_name(g_tier_names[t]);
      ADD_FAILURE() << "unavailable tier accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("wzr CPU isa tier unavailable: ") + g_tier_names[t]);
    }
    EXPECT_STREQ(active_name(), "scalar");
  }
}

}  // namespace
