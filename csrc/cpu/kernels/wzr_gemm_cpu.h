// Kernel layer of the decode-GEMM path: the linear layer's product for
// batches above the fused limit.  The operation layer decodes W a slice at a
// time (32 rows by kGemmDepth columns, itself a packed matrix) with the
// active tier's decompress, widens the slice to float in cache and multiplies
// it with every batch column at once with a register-blocked micro-kernel.
//
// Note [Decode-GEMM summation order]
// The batch is given transposed, XT[t][j] = x[j][t], padded with zero columns
// to a multiple of kGemmCols and cut into panels (panel_span): panel q,
// covering columns [start, start + w), holds XT[t][start + i] at offset
// q * panel_stride + t * w + i.  A panel's rows are contiguous, so the part
// of it one depth slice reads stays in the first-level cache without set
// conflicts.  Every output C[r][j] is one chain over the
// depth in increasing t: c = 0, then c = c + W[r][t] * XT[t][j] (one fused
// multiply-add on the vector tiers, a product then a sum on the scalar tier),
// carried through C between depth slices.  The order depends on nothing but
// t, so the result is the same for every split of rows or batch columns over
// threads and every slice size; the vector tiers, whose lanes run along the
// batch, give the same bits as each other.
//
// All entries take raw pointers and sizes the operation layer has checked;
// nothing here allocates.  See Note [Instruction-set isolation] in
// wzr_trellis_cpu.h for how the tier sources are kept apart.
#pragma once

#include <algorithm>
#include <cstdint>

#include "wzr_trellis_cpu.h"

namespace wzr_cpu {

constexpr int64_t kGemmRows = 8;     // rows of W per micro-tile; 32 % kGemmRows == 0
constexpr int64_t kGemmCols = 16;    // batch columns are padded to a multiple of this
constexpr int64_t kGemmDepth = 128;  // columns of W decoded per slice (a multiple of 64)
constexpr int64_t kGemmPanel = 48;   // batch columns per panel of XT; a multiple of kGemmCols

struct GemmKernels {
  // dst[i] = float(src[i]) for i < n: binary16 to float, exact.
  void (*widen)(const uint16_t* src, float* dst, int64_t n);
  // dst[i] = dst[i] + scale * float(src[i]): a rounded product, then a
  // rounded sum (never fused), identical on every tier.
  void (*widen_add)(const uint16_t* src, float scale, float* dst, int64_t n);
  // dst[i] = the bfloat16 nearest src[i] (ties to even; beyond the largest
  // bfloat16, infinity); a NaN gives a quiet NaN of the same sign.
  void (*to_bf16)(const float* src, uint16_t* dst, int64_t n);
  // A decoded slice straight to bfloat16: for r < rows and i < d,
  // dst[r*ldd + i] = to_bf16(w) of w = float(h1[r*d + i]) or, with h2 (not
  // nullptr), w = float(h1[r*d + i]) + scale * float(h2[r*d + i]) as
  // widen_add computes it.  The same bits as widen, widen_add and to_bf16
  // in turn, without the float buffer; every w must be finite (decoded
  // weights are).
  void (*bf16_rows)(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
                    uint16_t* dst, int64_t ldd);
  // A (rows, cols) bfloat16 block to float, transposed and scaled (a
  // widening, exact, then one rounded product):
  // dst[c*ldd + r] = float(src[r*cols + c]) * scale for r < rows, c < cols.
  void (*from_bf16_t)(const uint16_t* src, int64_t rows, int64_t cols, float scale, float* dst,
                      int64_t ldd);
  // For r < rows (a multiple of kGemmRows) and j < cols (a multiple of
  // kGemmCols): C[r*ldc + j] = (init ? 0 : C[r*ldc + j]) followed by
  // + W[r*ldw + t] * XT[t0 + t][j] for t = 0 .. depth-1 in order, XT in
  // panels as above (Note [Decode-GEMM summation order]).  depth >= 1.
  void (*panel)(const float* W, int64_t ldw, int64_t rows, const float* XT, int64_t panel_stride,
                int64_t t0, int64_t cols, int64_t depth, float* C, int64_t ldc, bool init);
};

// Note [Matrix-unit float32 products]
// On processors with AMX tiles and bfloat16 tile products (and an operating
// system that grants them), the float32 path of the linear layer runs on
// the matrix units, exactly as far as products go: every weight (a binary16
// value) is the sum of two bfloat16 values, w = wh + wl (wh the nearest
// bfloat16, wl the exact rest), and every batch value x, for x zero or of
// magnitude within [2^-60, 2^60], the sum of three, x = xh + xm + xl
// (nearest, nearest of the rest, exact rest).  A tile product multiplies
// bfloat16 pairs exactly and adds each product to a float accumulator with
// one rounding (to nearest even).  Each output keeps two accumulators: M,
// the chain of wh * xh over the depth in increasing order, and S, the chain
// of the smaller terms wl * xh, wh * xm, wl * xm and wh * xl, step by step
// (32 columns a step, terms in that order).  Only wl * xl, at most about
// 2^-24 |w x|, is left out.  The output is (M + S) * scale.  Its error
// against the exact product is therefore at most about (1.05 k + 4) u
// sum |w x| for k columns (u = 2^-24): M carries the float32 chain's k
// roundings, S's roundings are of values 2^-7 smaller.  As for the panel
// product, the order depends on nothing but the column, so every split of
// rows and batch over threads gives the same bits.
//
// Layout of the batch (pack_x): for each block of 16 batch rows and each
// 32-column step s, three tiles of 512 bfloat16 (part h, m, l) at
// xp + (s * 3 + part) * 512, whose row kp holds, for batch row b, the pair
// (x[b][32s + 2kp], x[b][32s + 2kp + 1]) at elements 2b and 2b + 1.
struct AmxGemmKernels {
  // One block of rows <= 16 batch rows (row b at x + b * ldx, n columns, a
  // multiple of 32) into its tiles at xp (3 * n * 16 bfloat16, 64-byte
  // aligned); rows past `rows` are zeros.  Returns false when some value is
  // outside the range above, and then the tiles must not be used.
  bool (*pack_x)(const float* x, int64_t ldx, int64_t rows, int64_t n, uint16_t* xp);
  // The parts wh, wl of rows (a multiple of 16) by d (a multiple of 32)
  // binary16 weights h (row-major), in tiles: row r, column c at
  // ((r / 16) * (d / 32) + c / 32) * 512 + (r % 16) * 32 + c % 32 (the
  // weights of slab r / 16 for step c / 32, a 16 x 32 tile of 1 KiB).
  void (*split_w)(const uint16_t* h, int64_t rows, int64_t d, uint16_t* hi, uint16_t* lo);
  // For `slabs` slabs of 16 rows of weight parts laid out by split_w (with
  // d = 32 * steps, 64-byte aligned) and bblocks blocks of 16 batch rows
  // whose tiles for the first of these steps start at xp + bb * xb_stride:
  // the accumulators M and S of output (16 slab + i, 16 bb + j), at
  // cm[(slab * bblocks + bb) * 256 + 16 i + j] and the same place of cs
  // (64-byte aligned), are continued over the steps, or started from zero
  // with init.  The products of an output do not depend on bblocks.
  void (*accumulate)(const uint16_t* wh, const uint16_t* wl, int64_t slabs, const uint16_t* xp,
                     int64_t xb_stride, int64_t steps, int64_t bblocks, float* cm, float* cs,
                     bool init);

  // bfloat16 products ("medium" float32 matmul precision): one block of
  // rows <= 16 bfloat16 batch rows (row b at xb + b * ldx, n columns) into
  // one tile per step at xp + s * 512 (n * 16 elements, 64-byte aligned),
  // in the pair layout above; rows past `rows` are zeros.
  void (*pack_bf16)(const uint16_t* xb, int64_t ldx, int64_t rows, int64_t n, uint16_t* xp);
  // For slabs (even) of 16 rows of bfloat16 weights (row r at w + r * ldw;
  // 64-byte aligned rows, ldw a multiple of 32) over `steps` steps and
  // bblocks batch blocks whose first tile is at xp + bb * xb_stride:
  // C of output (16 slab + i, 16 bb + j) at c[(slab * bblocks + bb) * 256 +
  // 16 i + j] is continued by one tile product per step (a chain over the
  // columns in increasing order, each product exact and each sum rounded to
  // nearest), or started from zero with init.
  void (*accumulate_bf16)(const uint16_t* w, int64_t ldw, int64_t slabs, const uint16_t* xp,
                          int64_t xb_stride, int64_t steps, int64_t bblocks, float* c, bool init);

  // The outputs of accumulator tiles laid out as above into rows of y:
  // y[b * ldy + 16 slab + i] = (c0[t] + c1[t]) * scale, t the place of
  // output (16 slab + i, b), for slab < slabs and b < B (B <= 16 bblocks);
  // without c1 (nullptr), c0[t] * scale.  Each value is one rounded sum,
  // then one rounded product.
  void (*store_rows)(const float* c0, const float* c1, int64_t slabs, int64_t bblocks, int64_t B,
                     float scale, float* y, int64_t ldy);
};

// The matrix-unit kernels when this build has them and this process may use
// them (the processor has AMX tiles and bfloat16 tile products, AVX-512 F,
// VL, BW and BF16, and the operating system grants the tile state), else
// nullptr.
// The first call asks the operating system for the tile state.  Also
// nullptr while the matrix units are switched off (set_matrix_units).
const AmxGemmKernels* amx_gemm();
// Whether amx_gemm() may return the kernels (default on); the switch exists
// for comparisons and for users who want the vector-unit products.
void set_matrix_units(bool on);
// The accessor of the matrix-unit source (x86/wzr_gemm_cpu_amx.cpp), in
// builds that compile it (WZR_CPU_BUILT_AMX); amx_gemm() reaches it through
// cpu_matrix_units() (x86/wzr_cpu_features_x86.cpp).
const AmxGemmKernels* amx_gemm_kernels();

// from_bf16_t in baseline code (wzr_gemm_cpu_scalar.cpp); a tier whose
// stores, not its conversions, bound the entry may use it as its own.
void from_bf16_t_rows(const uint16_t* src, int64_t rows, int64_t cols, float scale, float* dst,
                      int64_t ldd);

inline namespace WZR_CPU_CAPABILITY {

// The bfloat16 nearest the finite float with bits u (ties to even).
inline uint16_t bf16_round_bits(uint32_t u) {
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// The bfloat16 of f: the nearest for a finite f or an infinity, a quiet NaN
// with f's sign and leading payload bits for a NaN.
inline uint16_t bf16_of(float f) {
  const uint32_t u = f32_bits(f);
  return (u & 0x7FFFFFFFu) > 0x7F800000u ? uint16_t((u >> 16) | 0x40u) : bf16_round_bits(u);
}

// One weight of bf16_rows: the bfloat16 of float(a), or with a second stage
// of float(a) + scale * float(*b) (a rounded product, then a rounded sum, as
// widen_add computes it).  Decoded weights are finite.
inline uint16_t bf16_weight(uint16_t a, const uint16_t* b, float scale) {
  float w = half_to_float(a);
  if (b != nullptr) {
    const float p = scale * half_to_float(*b);
    w = w + p;
  }
  return bf16_round_bits(f32_bits(w));
}

// Columns [*start, *start + *width) of panel q of cols (a multiple of
// kGemmCols) batch columns: panels of kGemmPanel, except that a 16-wide
// remainder after a full panel becomes two panels of 32 (a 16-wide tile
// keeps too few accumulators busy).  There are ceil(cols / kGemmPanel) panels.
inline void panel_span(int64_t q, int64_t cols, int64_t* start, int64_t* width) {
  const int64_t full = cols / kGemmPanel;
  if (cols % kGemmPanel == 16 && full >= 1 && q >= full - 1) {
    *start = kGemmPanel * (full - 1) + 32 * (q - (full - 1));
    *width = 32;
  } else {
    *start = kGemmPanel * q;
    *width = cols - *start < kGemmPanel ? cols - *start : kGemmPanel;
  }
}

inline int64_t panel_count(int64_t cols) { return (cols + kGemmPanel - 1) / kGemmPanel; }

}  // namespace WZR_CPU_CAPABILITY

// Every tier provides the family through its accessor <tier>_gemm() (the
// tier registry, wzr_cpu_tiers.h); the x86 vector tiers compile the same
// source (x86/wzr_gemm_cpu_vec.cpp).

}  // namespace wzr_cpu
