// The Hadamard transform of every tier the machine runs gives the scalar
// tier's bits (Note [Transform bits]) for block tables of every shape the
// operation layer accepts: sizes 1 .. 32768, blocks smaller than a vector,
// odd offsets, overlapping blocks; on values over the whole exponent range
// with zeros, subnormals, infinities and NaN; in every rounding mode and
// with subnormals flushed.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "reference.h"
#include "wzr_fht_cpu.h"

using namespace wzr_cpu;
using namespace wzr_test;

namespace {

struct Block {
  int32_t off, bs;
};

struct Layout {
  int64_t n;
  std::vector<Block> blocks;
};

const Layout kLayouts[] = {
    {4096, {{0, 4096}}},
    {4096, {}},  // 32 blocks of 128, filled in below
    {11008, {{0, 8192}, {8192, 2048}, {10240, 512}, {10752, 256}}},
    {64, {{0, 1}, {1, 2}, {3, 4}, {7, 8}, {15, 16}, {31, 32}, {63, 1}}},
    {101, {{3, 64}, {1, 32}, {70, 16}, {5, 8}, {37, 64}, {99, 2}}},  // odd offsets, overlaps
    {40000, {{7, 32768}}},
    {8192, {{0, 2048}, {2048, 2048}, {4096, 4096}}},
};

std::vector<int32_t> table_of(const Layout& l) {
  std::vector<int32_t> t;
  std::vector<Block> blocks = l.blocks;
  if (blocks.empty())
    for (int32_t off = 0; off < l.n; off += 128) blocks.push_back({off, 128});
  for (const Block& b : blocks) t.insert(t.end(), {b.off, b.bs, 0, 0});
  return t;
}

// Normal values scaled over the whole exponent range, with special values
// sprinkled in.
std::vector<float> wide_values(size_t n, uint32_t seed) {
  std::vector<float> v = random_floats(n, seed);
  std::mt19937 rng(seed + 1);
  std::uniform_int_distribution<int> e(-150, 125);
  for (auto& f : v) f = std::ldexp(f, (rng() % 4 == 0) ? e(rng) : 0);
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(),
                            -1e-39f,
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
  for (size_t i = 0; i < n; i += 97)
    v[i] = specials[(i / 97) % (sizeof specials / sizeof specials[0])];
  return v;
}

// Sets the flush-to-zero and denormals-are-zero bits (MXCSR; FPCR.FZ on
// aarch64) for the scope.
struct FlushSubnormals {
#if defined(__x86_64__) || defined(__i386__)
  unsigned saved = _mm_getcsr();
  FlushSubnormals() { _mm_setcsr(saved | 0x8040u); }
  ~FlushSubnormals() { _mm_setcsr(saved); }
#elif defined(__aarch64__)
  // FPCR.FZ (bit 24) flushes subnormal inputs and results to zero.
  static uint64_t fpcr() {
    uint64_t v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    return v;
  }
  static void set_fpcr(uint64_t v) { asm volatile("msr fpcr, %0" : : "r"(v)); }
  uint64_t saved = fpcr();
  FlushSubnormals() { set_fpcr(saved | (uint64_t(1) << 24)); }
  ~FlushSubnormals() { set_fpcr(saved); }
#endif
};

class FhtTiers : public TierTest {};

// Bit for bit, except that a NaN matches any NaN: which of two NaN operands
// an addition passes on depends on the operand order the compiler picked.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const char* what) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(got[i]) && std::isnan(want[i])) continue;
    uint32_t g, w;
    std::memcpy(&g, &got[i], 4);
    std::memcpy(&w, &want[i], 4);
    ASSERT_EQ(g, w) << what << ", element " << i << ": " << got[i] << " vs " << want[i];
  }
}

TEST_P(FhtTiers, EqualsScalarBitForBit) {
  const FhtKernels& scalar = *tier_records(TIER_SCALAR).fht;
  const int64_t rows = 3;
  struct Mode {
    int round;
    bool flush;
    const char* name;
  };
  const Mode modes[] = {{FE_TONEAREST, false, "nearest"},
                        {FE_DOWNWARD, false, "down"},
                        {FE_UPWARD, false, "up"},
                        {FE_TOWARDZERO, false, "to zero"},
                        {FE_TONEAREST, true, "nearest, flushed"}};
  uint32_t seed = 11;
  for (const Layout& l : kLayouts) {
    const std::vector<int32_t> t = table_of(l);
    const int64_t nblocks = int64_t(t.size() / 4);
    const std::vector<float> x = wide_values(size_t(rows * l.n), seed++);
    for (const Mode& m : modes) {
      RoundingMode round(m.round);
      std::vector<float> want = x, got = x;
      if (m.flush) {
        [[maybe_unused]] FlushSubnormals flush;
        scalar.blockdiag_rows(want.data(), rows, l.n, t.data(), nblocks);
        fht().blockdiag_rows(got.data(), rows, l.n, t.data(), nblocks);
      } else {
        scalar.blockdiag_rows(want.data(), rows, l.n, t.data(), nblocks);
        fht().blockdiag_rows(got.data(), rows, l.n, t.data(), nblocks);
      }
      SCOPED_TRACE(::testing::Message() << "n " << l.n << ", " << nblocks << " blocks, " << m.name);
      expect_same_bits(got, want, "transform");
    }
  }
  // No rows or no blocks: nothing is touched.
  std::vector<float> x = random_floats(64, 3), y = x;
  const int32_t one[4] = {0, 64, 6, 0};
  fht().blockdiag_rows(y.data(), 0, 64, one, 1);
  fht().blockdiag_rows(y.data(), 1, 64, one, 0);
  expect_same_bits(y, x, "empty call");
}

WZR_INSTANTIATE_TIER_SUITE(FhtTiers);

}  // namespace
