// Trellis search: the passes against brute force over every bit sequence of
// short trellises, the circular search's stream against its own path cost,
// and every tier against the scalar search bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "reference.h"
#include "wzr_quant_cpu.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

struct Scratch {
  explicit Scratch(int R) : p(std::aligned_alloc(64, (quant_scratch_bytes(R) + 63) / 64 * 64)) {}
  ~Scratch() { std::free(p); }
  void* p;
};

// Error of one step, written out independently of the kernels' helper.
int64_t step_error(uint32_t s, int16_t tq, int R) {
  int64_t d = int64_t(g_lutq13[s]) - tq;
  for (int i = 0; i < R; ++i) {
    d = std::min<int64_t>(32767, std::max<int64_t>(-32768, d));
    if (i + 1 < R) d *= 2;
  }
  return (d * d) >> 16;
}

// Cost of a linear sequence of 16 + (n-1)R bits (v, most significant bit
// first): state t = bits [R*t, R*t + 16).
int64_t linear_cost(uint64_t v, const int16_t* tq, int n, int R) {
  const int nbits = 16 + (n - 1) * R;
  int64_t sum = 0;
  for (int t = 0; t < n; ++t) sum += step_error((v >> (nbits - 16 - R * t)) & 0xFFFF, tq[t], R);
  return sum;
}

// Cost of a circular stream of n*R bits (n*R <= 24).
int64_t circular_cost(uint64_t v, const int16_t* tq, int n, int R) {
  const int nbits = n * R;
  const uint64_t v2 = (v << nbits) | v;
  int64_t sum = 0;
  for (int t = 0; t < n; ++t)
    sum += step_error((v2 >> (2 * nbits - 16 - R * t)) & 0xFFFF, tq[t], R);
  return sum;
}

std::vector<int16_t> random_targets(int n, uint32_t seed, float sd) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, sd);
  std::vector<float> t(n);
  for (float& v : t) v = nd(rng);
  std::vector<int16_t> tq(n);
  quant_targets_fixed(t.data(), n, tq.data());
  return tq;
}

void expect_path_consistent(const uint16_t* path, int n, int R) {
  for (int t = 0; t + 1 < n; ++t)
    ASSERT_EQ(uint32_t(path[t + 1]) >> R, uint32_t(path[t]) & ((1u << (16 - R)) - 1))
        << "states " << t << " and " << t + 1 << " do not overlap";
}

// Every tier's search against brute force, at rate R: (tier, R).
class QuantBrute : public TierTestP<std::tuple<Tier, int>> {
 protected:
  int rate() const { return std::get<1>(GetParam()); }
};

// Free start and end: the pass's path costs exactly the minimum over every
// sequence of 16 + (n-1)R bits.
TEST_P(QuantBrute, FreePassIsOptimal) {
  const int R = rate();
  const int n = R == 1 ? 5 : (R == 2 ? 3 : 2);
  const int nbits = 16 + (n - 1) * R;
  Scratch scratch(R);
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const auto tq = random_targets(n, seed * 7 + R, 1.2f);
    int64_t best = INT64_MAX;
    for (uint64_t v = 0; v < (uint64_t(1) << nbits); ++v)
      best = std::min(best, linear_cost(v, tq.data(), n, R));
    uint16_t path[8];
    quant().pass(tq.data(), n, R, -1, 0, 0, scratch.p, path);
    expect_path_consistent(path, n, R);
    EXPECT_EQ(quant_path_cost(tq.data(), n, R, path), best) << "seed " << seed;
  }
}

// Fixed start, free end, long enough that the steps over every state begin
// (in pairs at R <= 2, with a last odd step): the pass's path costs exactly
// the minimum over every continuation of the first state.
TEST_P(QuantBrute, FixedStartPassIsOptimal) {
  const int R = rate();
  const int n = R == 1 ? 20 : (R == 2 ? 12 : (R == 3 ? 8 : 6));
  const int free_bits = (n - 1) * R;
  Scratch scratch(R);
  const auto tq = random_targets(n, 40 + R, 1.2f);
  const uint32_t starts[] = {0x5A3Cu, 0x0001u};
  for (const uint32_t s0 : starts) {
    int64_t best = INT64_MAX;
    for (uint64_t v = 0; v < (uint64_t(1) << free_bits); ++v)
      best = std::min(best, linear_cost((uint64_t(s0) << free_bits) | v, tq.data(), n, R));
    uint16_t path[32];
    quant().pass(tq.data(), n, R, int32_t(s0), 0, 0, scratch.p, path);
    ASSERT_EQ(path[0], s0);
    expect_path_consistent(path, n, R);
    EXPECT_EQ(quant_path_cost(tq.data(), n, R, path), best) << "s0=" << s0;
  }
}

// Fixed start, closed: the pass's path costs exactly the minimum over every
// circular stream of n*R bits that begins with that state; the full circular
// search returns a stream whose cost it reports, no better than the best
// circular stream of all.
TEST_P(QuantBrute, CircularPassesAgainstEveryStream) {
  const int R = rate();
  const int n = R == 1 ? 18 : (R == 2 ? 9 : (R == 3 ? 6 : 5));
  const int nbits = n * R;
  Scratch scratch(R);
  const auto tq = random_targets(n, 100 + R, 1.2f);
  std::vector<float> target(n);
  for (int t = 0; t < n; ++t) target[t] = tq[t] / 8192.0f;
  // Exact cost of every circular stream.
  std::vector<int64_t> cost(size_t(1) << nbits);
  int64_t global = INT64_MAX;
  for (uint64_t v = 0; v < cost.size(); ++v) {
    cost[v] = circular_cost(v, tq.data(), n, R);
    global = std::min(global, cost[v]);
  }
  // First states of good streams (the search starts from one; a poor first
  // state can push the closing states past the 16-bit cost range).
  std::vector<uint64_t> order(cost.size());
  for (uint64_t v = 0; v < order.size(); ++v) order[v] = v;
  std::partial_sort(order.begin(), order.begin() + 64, order.end(),
                    [&](uint64_t a, uint64_t b) { return cost[a] < cost[b]; });
  const int free_bits = nbits - 16;
  std::vector<uint32_t> starts;
  for (int i = 0; i < 64 && starts.size() < 4; ++i) {
    const uint32_t s = uint32_t(order[i] >> free_bits);
    if (std::find(starts.begin(), starts.end(), s) == starts.end()) starts.push_back(s);
  }
  const QuantKernels& k = quant();
  for (const uint32_t s0 : starts) {
    uint16_t path[32];
    k.pass(tq.data(), n, R, int32_t(s0), (1u << (16 - R)) - 1, s0 >> R, scratch.p, path);
    ASSERT_EQ(path[0], s0);
    expect_path_consistent(path, n, R);
    ASSERT_EQ(uint32_t(path[0]) >> R, uint32_t(path[n - 1]) & ((1u << (16 - R)) - 1))
        << "the path does not close";
    int64_t best = INT64_MAX;
    for (uint64_t v = 0; v < (uint64_t(1) << free_bits); ++v)
      best = std::min(best, cost[(uint64_t(s0) << free_bits) | v]);
    EXPECT_EQ(quant_path_cost(tq.data(), n, R, path), best) << "s0=" << s0;
  }
  uint16_t words[8];
  const int64_t c = quant_search_circular(k, target.data(), n, R, scratch.p, words);
  uint64_t v = 0;
  for (int b = 0; b < nbits; ++b) v = (v << 1) | ((words[b >> 4] >> (15 - (b & 15))) & 1u);
  EXPECT_EQ(c, cost[v]);
  EXPECT_GE(c, global);
}

INSTANTIATE_TEST_SUITE_P(Rates, QuantBrute,
                         ::testing::Combine(::testing::ValuesIn(build_tiers()),
                                            ::testing::Values(1, 2, 3, 4)),
                         [](const auto& info) {
                           return std::string(g_tier_names[std::get<0>(info.param)]) + "_R" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Every tier returns the scalar search's stream bit for bit: full tiles at
// every rate, short trellises, and targets far outside the decoded range
// (saturating differences and costs) or all equal (ties everywhere).
class QuantTiers : public TierTest {};

TEST_P(QuantTiers, SameStreamsAsScalar) {
  const QuantKernels& ref = *scalar_quant();
  struct Case {
    int n;
    float sd, offset;
  };
  const Case cases[] = {
      {256, 1.2f, 0.0f}, {40, 1.0f, 0.0f}, {64, 9.0f, 0.0f}, {48, 0.0f, 0.0f}, {32, 0.5f, 5.0f}};
  for (int R = 1; R <= 4; ++R) {
    Scratch scratch(R);
    for (const Case& cs : cases) {
      if (cs.n * R < 16) continue;
      std::mt19937 rng(R * 31 + cs.n);
      std::normal_distribution<float> nd(0.0f, 1.0f);
      std::vector<float> target(cs.n);
      for (float& v : target) v = cs.offset + cs.sd * nd(rng);
      std::vector<uint16_t> want(64), got(64);
      const int64_t c_ref =
          quant_search_circular(ref, target.data(), cs.n, R, scratch.p, want.data());
      const int64_t c =
          quant_search_circular(quant(), target.data(), cs.n, R, scratch.p, got.data());
      EXPECT_EQ(got, want) << "R=" << R << " n=" << cs.n;
      EXPECT_EQ(c, c_ref);
    }
  }
}

// A build without tiers beside the scalar one (for example on aarch64) has
// no rows.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(QuantTiers);
INSTANTIATE_TEST_SUITE_P(Tiers, QuantTiers, ::testing::ValuesIn(tiers_but_scalar()),
                         tier_param_name);

}  // namespace
