// Single-thread throughput of the trellis search, one set per tier.
//
//   quantize/<tier>/R<bits>   circular search of one 16 x 16 tile (256
//                             states) of Gaussian targets per iteration
//
// Counters: items_per_second is tiles per second; rel_mse is the mean
// squared error of the decoded weights relative to the targets' variance
// (targets drawn with the spread in code units that suits each rate, so the
// figure is the error the quantiser reaches at its chosen scale).
// The scalar tier is the reference and is slow (about a second per tile).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "wzr_quant_cpu.h"

namespace {

constexpr int kTiles = 16;
// Spread of the targets in code units per R (the scale search's usual pick).
constexpr float kSpread[5] = {0.0f, 1.40f, 1.20f, 1.15f, 1.10f};

void bm_quantize(benchmark::State& st, const wzr_cpu::QuantKernels* k, int R) {
  wzr_cpu::init_quant_tables();
  std::mt19937 rng(42);
  std::normal_distribution<float> nd(0.0f, kSpread[R]);
  std::vector<float> targets(size_t(kTiles) * 256);
  for (float& v : targets) v = nd(rng);
  void* scratch = std::aligned_alloc(64, (wzr_cpu::quant_scratch_bytes(R) + 63) / 64 * 64);
  uint16_t words[64];
  double err = 0.0;
  int64_t tiles = 0;
  for (auto _ : st) {
    const float* t = targets.data() + (tiles % kTiles) * 256;
    wzr_cpu::quant_search_circular(*k, t, 256, R, scratch, words);
    benchmark::DoNotOptimize(words);
    for (int s = 0; s < 256; ++s) {
      uint32_t v = 0;
      for (int b = 0; b < 16; ++b) {
        const int bit = (R * s + b) % (256 * R);
        v = (v << 1) | ((words[bit >> 4] >> (15 - (bit & 15))) & 1u);
      }
      const double d = double(wzr_cpu::g_lut32[v]) - t[s];
      err += d * d;
    }
    ++tiles;
  }
  std::free(scratch);
  st.SetItemsProcessed(tiles);
  st.counters["rel_mse"] = err / (double(tiles) * 256.0 * kSpread[R] * kSpread[R]);
}

struct Registrar {
  Registrar() {
    for (const wzr_cpu::TierInfo& t : wzr_cpu::g_tiers) {
      if (!wzr_cpu::tier_cpu_supported(t.tier)) continue;
      for (int R = 1; R <= 4; ++R) {
        auto* b = benchmark::RegisterBenchmark(
            ("quantize/" + std::string(t.name) + "/R" + std::to_string(R)).c_str(), bm_quantize,
            t.quant(), R);
        b->Unit(benchmark::kMillisecond);
        if (t.tier == wzr_cpu::TIER_SCALAR) b->Iterations(2);
      }
    }
  }
} g_registrar;

}  // namespace
