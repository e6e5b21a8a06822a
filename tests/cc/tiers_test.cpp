// Cross-tier suite: every vector tier the machine can run (AVX2, AVX-512,
// AVX-512 FP16) under every decode variant gives the same matvec and matmul
// bits (those of the vector-order emulation) and the scalar decompress.
// Tiers without a kernel record or without processor support are skipped
// with the reason.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "reference.h"
#include "wzr_trellis_cpu.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

constexpr Tier kVectorTiers[] = {TIER_AVX2, TIER_AVX512, TIER_AVX512FP16};
constexpr DecodeVariant kVariants[] = {DECODE_AUTO, DECODE_ARITH, DECODE_LUT};
constexpr int64_t kM = 64, kK = 2112, kB = 8;
constexpr float kScale = 0.625f;

struct VariantGuard {
  DecodeVariant saved = g_decode_variant;
  ~VariantGuard() { g_decode_variant = saved; }
};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Shared inputs per R and the outputs every vector tier must reproduce.
struct Case {
  std::vector<uint16_t> packed;
  std::vector<float> x, y0, matmul_ref;
  std::vector<uint16_t> weights;
};

const Case& case_for(int R) {
  static std::map<int, Case> cache;
  auto it = cache.find(R);
  if (it != cache.end()) return it->second;
  init_lut();
  Case c;
  c.packed = random_packed(kM, kK, R, 900 + R);
  c.x = random_floats(size_t(kB * kK), 910 + R);
  c.y0 = random_floats(size_t(kB * kM), 920 + R);
  c.matmul_ref = c.y0;
  reference_multiply(vector_row_sum, c.packed.data(), c.x.data(), c.matmul_ref.data(), kB, kM,
                     kK, R, kScale, true, 0, kM / 32);
  c.weights.resize(kM * kK);
  scalar_kernels()->decompress(c.packed.data(), c.weights.data(), kM, kK, R);
  return cache.emplace(R, std::move(c)).first->second;
}

const Kernels* record_of(Tier t) { return g_tiers[t].kernels(); }

class VectorTierTest : public ::testing::TestWithParam<Tier> {
 protected:
  void SetUp() override {
    init_lut();
    const Tier t = GetParam();
    if (record_of(t) == nullptr)
      GTEST_SKIP() << g_tier_names[t] << ": this build has no kernels for the tier yet";
    if (!tier_available(t))
      GTEST_SKIP() << g_tier_names[t] << ": the processor lacks the tier's instruction set";
    K = record_of(t);
  }
  const Kernels* K = nullptr;
  VariantGuard guard;
};

TEST_P(VectorTierTest, SameBitsAsEveryOtherVectorTier) {
  for (int R = 1; R <= 4; ++R) {
    const Case& c = case_for(R);
    const std::vector<float> matvec_ref(c.matmul_ref.begin(), c.matmul_ref.begin() + kM);
    for (DecodeVariant v : kVariants) {
      g_decode_variant = v;
      std::vector<float> y = c.y0;
      K->matmul(c.packed.data(), c.x.data(), y.data(), kB, kM, kK, R, kScale, true, 0, kM / 32);
      EXPECT_TRUE(same_bits(y, c.matmul_ref)) << "matmul R=" << R << " variant=" << v;
      std::vector<float> yv(c.y0.begin(), c.y0.begin() + kM);
      // Split over two calls, as the thread split does: same bits.
      K->matvec(c.packed.data(), c.x.data(), yv.data(), kM, kK, R, kScale, true, 0, 1);
      K->matvec(c.packed.data(), c.x.data(), yv.data(), kM, kK, R, kScale, true, 1, kM / 32);
      EXPECT_TRUE(same_bits(yv, matvec_ref)) << "matvec R=" << R << " variant=" << v;
      std::vector<uint16_t> W(kM * kK, 0x7E00);
      K->decompress(c.packed.data(), W.data(), kM, kK, R);
      EXPECT_TRUE(same_bits(W, c.weights)) << "decompress R=" << R << " variant=" << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, VectorTierTest, ::testing::ValuesIn(kVectorTiers),
                         [](const ::testing::TestParamInfo<Tier>& info) {
                           return std::string(g_tier_names[info.param]);
                         });

}  // namespace
