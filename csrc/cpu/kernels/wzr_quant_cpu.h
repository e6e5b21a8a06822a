// Trellis quantiser: the search kernels that find, for a sequence of target
// values in code units, the circular bit stream whose decoded states are
// closest to it in squared error.
//
// Model.  A stream of n*R bits (circular) has n states; state t is the 16
// stream bits starting at bit R*t, most significant first.  Consecutive
// states overlap: state t+1 = (state t << R | R new bits) & 0xFFFF, and
// state 0 follows state n-1.  The weight of a state is its decoded value
// (g_lut32).  A 16 x 16 tile is the case n = 256, its targets taken in state
// order (tile position of state t: see wzr_trellis_layout.h / wzr.codec).
//
// Costs.  Every tier computes exactly the same integers, so that every tier
// returns the same path bit for bit:
//   * targets in fixed point with 13 fractional bits: tq = round(clamp(8192
//     * target, -32768, 32767)), ties away from zero (quant_target_fixed);
//     the decoded weights are exact in this format (g_lutq13);
//   * the error of state s at step t:
//         d = sat16(lutq13[s] - tq[t]);  d = sat16(2d) repeated R - 1 times;
//         err = (d * d) >> 16  (0 .. 16384),
//     i.e. the squared difference in units of 2^(-8-2R) code units squared,
//     saturating where |difference| reaches 2^(3-R) code units;
//   * path costs are unsigned 16-bit with saturating additions; each step
//     subtracts the minimum cost of the previous step (so the best state
//     costs 0 and the others hold their excess over it), except that at
//     R <= 2 the steps over every state go in pairs (steps k, k + 1 from the
//     first such step on; a last odd one alone) and the second step of a
//     pair subtracts nothing, and the step after a pair subtracts the
//     minimum of the pair's first step (its own predecessors' minimum is
//     at most 16384 units above that);
//   * among the 2^R predecessors of a state the cheapest wins, ties going to
//     the smallest predecessor.
// The final state is the cheapest allowed one, ties to the smallest state.
// A pass finds the cheapest path under these costs as long as that path's
// stored cost stays below 65535 units (16 code units squared at R = 2);
// beyond that its cost saturates and ties decide.  The stored costs are the
// excess over the cheapest state plus an offset: 0 with a subtraction at
// every step (R >= 3), and with pairs at most two step errors (2 * 16384
// units, reached only where the errors of the best states saturate).  Pairs
// let a tier compute two steps in one sweep over the cost array (see
// wzr_quant_pass.h).  Starting from a good first state keeps the closing
// path near the cheapest one, far inside that range.
//
// Memory: every kernel works in one caller-provided scratch buffer of
// quant_scratch_bytes(R) bytes (64-byte aligned): two cost arrays of 65536
// values and the back-pointers of up to 256 steps.  Nothing is allocated.
// Kernels take raw pointers and check nothing; preconditions are stated per
// entry.  Inline helpers live in the per-capability namespace (Note
// [Instruction-set isolation] in wzr_trellis_cpu.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wzr_trellis_cpu.h"

namespace wzr_cpu {

constexpr int kQuantMaxSteps = 256;

// Decoded weights in fixed point (13 fractional bits), exact.  Filled by
// init_quant_tables(); constant afterwards.
extern int16_t g_lutq13[65536];
// Fills g_lutq13 (and the decode tables) once per process; thread-safe.
void init_quant_tables();

// Bytes of scratch one search needs at rate R (1..4).
size_t quant_scratch_bytes(int R);

// The search entries of one tier.
struct QuantKernels {
  // One trellis pass over n steps (1 <= n <= kQuantMaxSteps, R in 1..4,
  // scratch as above).  start < 0: any first state; otherwise the first
  // state is `start` (below 65536).  end_mask is 0 or (1 << (16-R)) - 1;
  // the last state s must satisfy (s & end_mask) == end_value, and for a fixed start must be
  // reachable from it (n*R >= 16 makes every state reachable).  Writes the n states of the cheapest
  // path into path[0..n-1].
  void (*pass)(const int16_t* tq, int n, int R, int32_t start, uint32_t end_mask,
               uint32_t end_value, void* scratch, uint16_t* path);
};

// Every tier's record is reached through the tier registry:
// tier_records(t).quant, the active tier's as active_records().quant (the
// accessor <tier>_quant(); both AVX-512 tiers compile the same search).

// Exact cost of a path: sum of the step errors (no saturation), for tests
// and for comparing candidate paths.
int64_t quant_path_cost(const int16_t* tq, int n, int R, const uint16_t* path);

// Target values in fixed point: tq[t] = quant_target_fixed(target[t]).
void quant_targets_fixed(const float* target, int n, int16_t* tq);

// Circular search (the whole quantiser of one sequence).  n*R >= 16,
// n <= kQuantMaxSteps.  Writes the stream as ceil(n*R/16) 16-bit words
// (word i = stream bits 16i..16i+15, most significant bit first, unused low
// bits of the last word zero) and returns the exact cost of the chosen
// path (quant_path_cost).
//
// Passes: a free-start pass over the sequence rotated so that state 0 lies
// in its middle (at most kQuantLeadSteps steps on each side) picks state 0;
// a pass from that state, closed onto it, gives a circular path; a third
// pass, from the middle state of that path and closed onto it over the
// sequence rotated by n/2, can only lower the cost and is kept when it does
// (only when extra_pass is set: it rarely gains more than 0.3%).  A tile
// thus costs 2 x 256 steps; on Gaussian targets the path found is within
// 0.2% of the best of nine passes from rotated starts (a 192-step first pass
// would be 12% faster and 0.2% worse).
int64_t quant_search_circular(const QuantKernels& k, const float* target, int n, int R,
                              void* scratch, uint16_t* words, bool extra_pass = false);

constexpr int kQuantLeadSteps = 128;

// Per-tile streams -> packed layout.  words: (m/16)*(k/16) tiles in
// row-major tile order, 16*R words each (as quant_search_circular writes
// them); packed: (m/16)*(k/16)*16*R words.  m % 32 == 0, k % 64 == 0.
void pack_tile_streams(const uint16_t* words, int64_t m, int64_t k, int R, uint16_t* packed);

// Tile position (row*16 + col) of state t of a tile, t in 0..255.
int tile_position(int t);

inline namespace WZR_CPU_CAPABILITY {

// Error of decoded value lq (fixed point) against target tq at rate R.
static inline uint32_t quant_step_error(int32_t lq, int32_t tq, int R) {
  int32_t d = lq - tq;
  d = d < -32768 ? -32768 : (d > 32767 ? 32767 : d);
  for (int i = 1; i < R; ++i) {
    d *= 2;
    d = d < -32768 ? -32768 : (d > 32767 ? 32767 : d);
  }
  return uint32_t(d * d) >> 16;
}

}  // namespace WZR_CPU_CAPABILITY
}  // namespace wzr_cpu
