// Shared helpers of the kernel tests, and slow, obvious references: the
// (row, col) -> state mapping of the packed format and the two summation
// orders the kernels promise (scalar tier; vector tiers), written
// independently of the kernels' traversal code.
#pragma once

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "wzr_fht_cpu.h"
#include "wzr_gemm_cpu.h"
#include "wzr_quant_cpu.h"
#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
// Names a tier in test parameters and failure messages.
inline void PrintTo(Tier t, std::ostream* os) { *os << g_tier_names[t]; }
}  // namespace wzr_cpu

namespace wzr_test {

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

constexpr wzr_cpu::DecodeVariant kVariants[] = {wzr_cpu::DECODE_AUTO, wzr_cpu::DECODE_ARITH,
                                                wzr_cpu::DECODE_LUT};

// Restores the process-wide decode variant when a test ends, however it ends.
struct VariantGuard {
  wzr_cpu::DecodeVariant saved = wzr_cpu::g_decode_variant;
  ~VariantGuard() { wzr_cpu::g_decode_variant = saved; }
};

// Sets a floating-point rounding mode for the scope of the object.
class RoundingMode {
 public:
  explicit RoundingMode(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved_); }

 private:
  int saved_;
};

constexpr int kDirectedModes[] = {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

// 0, 1, ..., 65535.
inline std::vector<uint32_t> all_states() {
  std::vector<uint32_t> s(65536);
  for (uint32_t i = 0; i < 65536; ++i) s[i] = i;
  return s;
}

// Every tier of this build, lowest first (the registry's rows).
inline std::vector<wzr_cpu::Tier> build_tiers() {
  std::vector<wzr_cpu::Tier> out;
  for (int t = 0; t < wzr_cpu::TIER_COUNT; ++t) out.push_back(wzr_cpu::Tier(t));
  return out;
}

// Every tier but the scalar one, for suites that hold a tier against it.
inline std::vector<wzr_cpu::Tier> tiers_but_scalar() {
  std::vector<wzr_cpu::Tier> out = build_tiers();
  out.erase(out.begin() + wzr_cpu::TIER_SCALAR);
  return out;
}

inline wzr_cpu::Tier tier_of(wzr_cpu::Tier t) { return t; }
template <class... Rest>
wzr_cpu::Tier tier_of(const std::tuple<wzr_cpu::Tier, Rest...>& p) {
  return std::get<0>(p);
}

// The base of every suite that runs once per tier: the parameter is a tier
// (or a tuple whose first element is one); a tier the processor lacks is
// skipped with a message that names it.  Instantiate with
// WZR_INSTANTIATE_TIER_SUITE (every tier of the build) or with
// ::testing::ValuesIn(tiers_but_scalar()) and tier_param_name.
template <class Param = wzr_cpu::Tier>
class TierTestP : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    wzr_cpu::init_quant_tables();
    if (!wzr_cpu::tier_available(tier()))
      GTEST_SKIP() << "tier " << name() << " is not available on this processor";
  }
  wzr_cpu::Tier tier() const { return tier_of(this->GetParam()); }
  const char* name() const { return wzr_cpu::g_tier_names[tier()]; }
  const wzr_cpu::TierRecords& records() const { return wzr_cpu::tier_records(tier()); }
  const wzr_cpu::Kernels& kern() const { return *records().kernels; }
  const wzr_cpu::TierProbes& probes() const { return *records().probes; }
  const wzr_cpu::QuantKernels& quant() const { return *records().quant; }
  const wzr_cpu::GemmKernels& gemm() const { return *records().gemm; }
  const wzr_cpu::FhtKernels& fht() const { return *records().fht; }
};
using TierTest = TierTestP<>;

inline std::string tier_param_name(const ::testing::TestParamInfo<wzr_cpu::Tier>& info) {
  return wzr_cpu::g_tier_names[info.param];
}

#define WZR_INSTANTIATE_TIER_SUITE(Suite)                                                          \
  INSTANTIATE_TEST_SUITE_P(Tiers, Suite, ::testing::ValuesIn(::wzr_test::build_tiers()),           \
                           ::wzr_test::tier_param_name)

// State of the weight at (row, col): the 16-bit window at stream bit R*t of
// its tile's circular stream, read straight from the packed words.
inline uint32_t state_at(const uint16_t* packed, int64_t k, int R, int64_t row, int64_t col) {
  const int64_t p = row / 32, Q = col / 32;
  const int submi = int(row % 32) / 16, subki = int(col % 32) / 16;
  const int tr = int(row % 16), tc = int(col % 16);
  const int l = 4 * (tr % 8) + (tc % 8) / 2;
  const int j = (tc % 2) + 2 * (tr / 8) + 4 * (tc / 8);
  const int slot = submi + 2 * subki;
  const uint16_t* group = packed + (p * (k / 32) + Q) * 64 * R;
  auto chunk_bit = [&](int lane, int b) {            // bit b (MSB first) of chunk `slot` of `lane`
    const int pos = 8 * R * slot + (8 * R - 1 - b);  // bit of the lane value
    return (group[2 * R * lane + pos / 16] >> (pos % 16)) & 1u;
  };
  uint32_t s = 0;
  for (int b = 0; b < 16; ++b) {
    const int pos = (R * (8 * l + j) + b) % (256 * R);
    s = (s << 1) | chunk_bit(pos / (8 * R), pos % (8 * R));
  }
  return s;
}

// unpack_group_states for a run-time R (1..4).
inline void unpack_group_states_r(int R, const uint16_t* buf, uint32_t states[4][8][32]) {
  wzr_cpu::with_bits(
      R, [&](auto r) { wzr_cpu::unpack_group_states<decltype(r)::value>(buf, states); });
}

// x (B rows of k values) as the matvec and matmul of K read it, prepared as
// the operation layer prepares it: arranged once when the tier arranges its
// input (Note [Arranged input]), a copy of x otherwise.
inline std::vector<float> kernel_input(const wzr_cpu::Kernels& K, const float* x, int64_t B,
                                       int64_t k) {
  if (!K.arrange_input) return std::vector<float>(x, x + B * k);
  std::vector<float> xa(size_t(K.arranged_floats(B, k)));
  K.arrange_input(x, B, k, xa.data());
  return xa;
}

inline std::vector<uint16_t> random_packed(int64_t m, int64_t k, int R, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> p(size_t(m * k * R / 16));
  for (auto& w : p) w = uint16_t(rng());
  return p;
}

inline std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& f : v) f = d(rng);
  return v;
}

// Group columns of one row block in traversal order (warp, then step).
inline std::vector<int64_t> traversal_groups(int64_t k) {
  const int64_t kpb = 2 * (k / 2048), rem = ((k / 16) % 128) / 4;
  std::vector<int64_t> qs;
  for (int w = 0; w < 32; ++w)
    for (int64_t ki = 0; ki < kpb + (w < rem ? 2 : 0); ++ki)
      qs.push_back(64 * (ki >> 1) + 2 * w + (ki & 1));
  return qs;
}

// Lane l of a tile holds, for output tile row t, the columns 2q, 2q+1, 2q+8,
// 2q+9 (q = l & 3) from states j = 0, 1, 4, 5 (t < 8) or 2, 3, 6, 7.
inline const int* tile_cols() {
  static const int c[4] = {0, 1, 8, 9};
  return c;
}

// Scalar order: per group, subki 0/1, the four lanes of the row each add one
// (((p0 + p1) + p2) + p3) partial sum; plain float operations.
inline float scalar_row_sum(const uint16_t* packed, const float* x, int64_t k, int R, int64_t row) {
  const float* L = wzr_cpu::g_lut32;
  float acc = 0.0f;
  for (int64_t Q : traversal_groups(k))
    for (int subki = 0; subki < 2; ++subki)
      for (int q = 0; q < 4; ++q) {
        const int64_t c = 32 * Q + 16 * subki + 2 * q;
        float part = 0.0f;
        for (int i = 0; i < 4; ++i) {
          const int64_t col = c + tile_cols()[i];
          const float prod = L[state_at(packed, k, R, row, col)] * x[col];
          part = i == 0 ? prod : part + prod;
        }
        acc = acc + part;
      }
  return acc;
}

// Vector order: each tile lane keeps its own fused multiply-add chain over
// the k-tiles in walk order; the row's four lanes are then reduced as
// (a0 + a1) + (a2 + a3).
inline float vector_row_sum(const uint16_t* packed, const float* x, int64_t k, int R, int64_t row) {
  const float* L = wzr_cpu::g_lut32;
  float lane[4] = {0, 0, 0, 0};
  for (int64_t Q : traversal_groups(k))
    for (int subki = 0; subki < 2; ++subki)
      for (int q = 0; q < 4; ++q) {
        const int64_t c = 32 * Q + 16 * subki + 2 * q;
        for (int i = 0; i < 4; ++i) {
          const int64_t col = c + tile_cols()[i];
          lane[q] = std::fma(L[state_at(packed, k, R, row, col)], x[col], lane[q]);
        }
      }
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// y rows of blocks [b0, b1) for B input rows, in the chosen order.
template <typename RowSum>
void reference_multiply(RowSum row_sum, const uint16_t* packed, const float* x, float* y, int64_t B,
                        int64_t m, int64_t k, int R, float wscale, bool accum, int64_t b0,
                        int64_t b1) {
  for (int64_t b = 0; b < B; ++b)
    for (int64_t row = 32 * b0; row < 32 * b1; ++row) {
      const float v = row_sum(packed, x + b * k, k, R, row) * wscale;
      float& out = y[b * m + row];
      out = accum ? out + v : v;
    }
}

}  // namespace wzr_test
