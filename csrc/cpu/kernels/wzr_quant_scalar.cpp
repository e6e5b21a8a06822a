// Trellis quantiser: fixed-point tables, the scalar search (the reference
// every tier matches bit for bit), the circular driver, the packing of tile
// streams and the choice of a tier's search.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "wzr_quant_cpu.h"
#include "wzr_quant_pass.h"

namespace wzr_cpu {

alignas(64) int16_t g_lutq13[65536];

namespace {

std::once_flag g_quant_once;

struct StepScalar {
  static constexpr bool kFusedPairs = false;
  static uint16_t run(const uint16_t* C, uint16_t* Cn, uint32_t* bp, int R, int a_lo, int a_hi,
                      uint32_t h_lo, uint32_t h_cnt, uint16_t mu, int16_t tq, bool first) {
    return quant_step_scalar(C, Cn, bp, R, a_lo, a_hi, h_lo, h_cnt, mu, tq, first);
  }
};

void pass_scalar(const int16_t* tq, int n, int R, int32_t start, uint32_t end_mask,
                 uint32_t end_value, void* scratch, uint16_t* path) {
  quant_pass_impl<StepScalar>(tq, n, R, start, end_mask, end_value, scratch, path);
}

constexpr QuantKernels kQuantScalar = {pass_scalar};

// Stream bits [pos, pos + nbits) of MSB-first 16-bit words, as an integer.
uint64_t stream_bits(const uint16_t* words, int64_t pos, int nbits) {
  uint64_t v = 0;
  for (int i = 0; i < nbits; ++i) {
    const int64_t b = pos + i;
    v = (v << 1) | ((words[b >> 4] >> (15 - (b & 15))) & 1u);
  }
  return v;
}

}  // namespace

void init_quant_tables() {
  std::call_once(g_quant_once, [] {
    init_lut();
    // Every decoded weight is a multiple of 2^-13 below 4 in magnitude, so
    // the scaled value is an exact int16.
    for (int s = 0; s < 65536; ++s) g_lutq13[s] = int16_t(g_lut32[s] * 8192.0f);
  });
}

size_t quant_scratch_bytes(int R) {
  return 2 * kQuantCostBytes +
         size_t(kQuantMaxSteps) * size_t(R) * quant_plane_words(R) * sizeof(uint32_t);
}

const QuantKernels* scalar_quant() { return &kQuantScalar; }

int64_t quant_path_cost(const int16_t* tq, int n, int R, const uint16_t* path) {
  int64_t sum = 0;
  for (int t = 0; t < n; ++t) sum += quant_step_error(g_lutq13[path[t]], tq[t], R);
  return sum;
}

void quant_targets_fixed(const float* target, int n, int16_t* tq) {
  for (int t = 0; t < n; ++t) {
    // Scaling by a power of two is exact; after the clamp |v| < 2^15, so
    // v +- 0.5 is exact too and the rounding does not depend on the
    // processor's rounding mode.  NaN is never passed (checked by callers).
    float v = target[t] * 8192.0f;
    v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
    const float r = v < 0.0f ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f);
    tq[t] = int16_t(r);
  }
}

int64_t quant_search_circular(const QuantKernels& kern, const float* target, int n, int R,
                              void* scratch, uint16_t* words, bool extra_pass) {
  int16_t tq[kQuantMaxSteps], rot[kQuantMaxSteps];
  uint16_t path[kQuantMaxSteps], path2[kQuantMaxSteps], rpath[kQuantMaxSteps];
  quant_targets_fixed(target, n, tq);
  const uint32_t low_mask = (uint32_t(1) << (16 - R)) - 1;

  // Pass 1: free start, state 0 in the middle of a rotated window.
  const int lead = std::min(kQuantLeadSteps, n / 2);
  const int tail = std::min(kQuantLeadSteps, n - n / 2);
  for (int i = 0; i < lead + tail; ++i) rot[i] = tq[(n - lead + i) % n];
  kern.pass(rot, lead + tail, R, -1, 0, 0, scratch, rpath);
  const uint32_t s0 = rpath[lead];

  // Pass 2: from that state, closed onto it.
  kern.pass(tq, n, R, int32_t(s0), low_mask, s0 >> R, scratch, path);
  int64_t cost = quant_path_cost(tq, n, R, path);

  // Optional pass 3: rotated by n/2, from the middle state of pass 2's path.  That
  // path is one of the candidates, so the cost can only fall.
  const uint16_t* best = path;
  if (extra_pass) {
    const int half = n / 2;
    for (int i = 0; i < n; ++i) rot[i] = tq[(i + half) % n];
    const uint32_t sm = path[half];
    kern.pass(rot, n, R, int32_t(sm), low_mask, sm >> R, scratch, rpath);
    for (int i = 0; i < n; ++i) path2[(i + half) % n] = rpath[i];
    const int64_t cost2 = quant_path_cost(tq, n, R, path2);
    if (cost2 < cost) {
      cost = cost2;
      best = path2;
    }
  }

  // Stream: bits [R*t, R*t + R) are the top R bits of state t.
  const int nwords = (n * R + 15) / 16;
  for (int i = 0; i < nwords; ++i) words[i] = 0;
  for (int t = 0; t < n; ++t) {
    const uint32_t v = uint32_t(best[t]) >> (16 - R);
    for (int i = 0; i < R; ++i) {
      const int64_t b = int64_t(R) * t + i;
      if ((v >> (R - 1 - i)) & 1u) words[b >> 4] |= uint16_t(1u << (15 - (b & 15)));
    }
  }
  return cost;
}

int tile_position(int t) {
  const int l = t >> 3, j = t & 7;
  const int g = l >> 2, q = l & 3;
  const int row = g + 8 * ((j >> 1) & 1);
  const int col = 2 * q + (j & 1) + 8 * (j >> 2);
  return row * 16 + col;
}

void pack_tile_streams(const uint16_t* words, int64_t m, int64_t k, int R, uint16_t* packed) {
  const int64_t tiles_k = k / 16;
  const int64_t groups_k = k / 32;
  const int64_t per_tile = 16 * int64_t(R);
  for (int64_t p = 0; p < m / 32; ++p) {
    for (int64_t Q = 0; Q < groups_k; ++Q) {
      uint16_t* g = packed + (p * groups_k + Q) * 4 * per_tile;
      const uint16_t* slot_words[4];
      for (int submi = 0; submi < 2; ++submi)
        for (int subki = 0; subki < 2; ++subki)
          slot_words[submi + 2 * subki] =
              words + ((2 * p + submi) * tiles_k + 2 * Q + subki) * per_tile;
      for (int l = 0; l < 32; ++l) {
        // Lane value: chunk c (8R bits, the l-th piece of slot c's stream)
        // at bits 8R*c; stored little-endian in 2R words.
        uint16_t* lw = g + 2 * R * l;
        for (int i = 0; i < 2 * R; ++i) lw[i] = 0;
        for (int c = 0; c < 4; ++c) {
          const uint64_t chunk = stream_bits(slot_words[c], int64_t(8) * R * l, 8 * R);
          for (int b = 0; b < 8 * R; ++b) {
            if ((chunk >> b) & 1u) {
              const int bit = 8 * R * c + b;
              lw[bit >> 4] |= uint16_t(1u << (bit & 15));
            }
          }
        }
      }
    }
  }
}

}  // namespace wzr_cpu
