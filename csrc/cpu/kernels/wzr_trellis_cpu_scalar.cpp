// Scalar tier: the portable reference for every kernel result.
//
// Decompress reads g_lut16, matvec/matmul read g_lut32; the decode variant
// is never consulted here.  Matvec and matmul add in this order: groups in
// walk order (Note [Group walk order]), then tile column subki,
// tile row submi, lane; each lane adds one four-product partial sum, with
// plain float multiplies and adds (no fused multiply-add).
#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

template <int R>
void fill_chunks(const uint16_t* buf, uint32_t chunks[4][32]) {
  for (int l = 0; l < 32; ++l) {
    uint32_t c4[4];
    lane_chunks<R>(buf, l, c4);
    for (int c = 0; c < 4; ++c) chunks[c][l] = c4[c];
  }
}

// Accumulates one group into acc[b][32] for B input rows (xs[b] = row b of x).
template <int R>
inline void group_products(const uint16_t* buf, int64_t Q, const float* x, int64_t k, int64_t B,
                           float acc[8][32]) {
  uint32_t chunks[4][32];
  fill_chunks<R>(buf, chunks);
  for (int subki = 0; subki < 2; ++subki) {
    const int64_t col = 16 * (2 * Q + subki);
    for (int submi = 0; submi < 2; ++submi) {
      const uint32_t* sc = chunks[kSlotMap[submi][subki]];
      const int rbase = 16 * submi;
      for (int l = 0; l < 32; ++l) {
        uint16_t s[8];
        lane_states<R>(sc[l], lane_cont<R>(sc, l), s);
        float w[8];
        for (int j = 0; j < 8; ++j) w[j] = g_lut32[s[j]];
        const int gi = l >> 2;
        const int c0 = 2 * (l & 3);
        for (int64_t b = 0; b < B; ++b) {
          const float* xc = x + b * k + col;
          float* a = acc[b];
          a[rbase + gi] =
              a[rbase + gi] +
              (((w[0] * xc[c0] + w[1] * xc[c0 + 1]) + w[4] * xc[c0 + 8]) + w[5] * xc[c0 + 9]);
          a[rbase + gi + 8] =
              a[rbase + gi + 8] +
              (((w[2] * xc[c0] + w[3] * xc[c0 + 1]) + w[6] * xc[c0 + 8]) + w[7] * xc[c0 + 9]);
        }
      }
    }
  }
}

struct ScalarImpl {
  // The scalar kernels always read the tables.
  static constexpr bool kDecodeVariants = false;
  static constexpr int kArrangedPerValue = 0;
  static constexpr bool kStraightDecompress = false;

  template <int R, bool>
  static void decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
    const Geom g = Geom::make(m, k, R);
    for (int64_t p = 0; p < m / 32; ++p)
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        decompress_group<R>(grp, W + 32 * (p * k + Q), k);
      });
  }

  // Writes the 32 x 32 weights of the group at grp to dst (row stride k).
  template <int R>
  static void decompress_group(const uint16_t* grp, uint16_t* dst, int64_t k) {
    uint32_t chunks[4][32];
    fill_chunks<R>(grp, chunks);
    for (int subki = 0; subki < 2; ++subki) {
      for (int submi = 0; submi < 2; ++submi) {
        const uint32_t* sc = chunks[kSlotMap[submi][subki]];
        for (int l = 0; l < 32; ++l) {
          uint16_t s[8];
          lane_states<R>(sc[l], lane_cont<R>(sc, l), s);
          uint16_t* w00 = dst + (16 * submi + (l >> 2)) * k + 16 * subki + 2 * (l & 3);
          uint16_t* w80 = w00 + 8 * k;
          w00[0] = g_lut16[s[0]];
          w00[1] = g_lut16[s[1]];
          w80[0] = g_lut16[s[2]];
          w80[1] = g_lut16[s[3]];
          w00[8] = g_lut16[s[4]];
          w00[9] = g_lut16[s[5]];
          w80[8] = g_lut16[s[6]];
          w80[9] = g_lut16[s[7]];
        }
      }
    }
  }

  // Matvec is the product with one input row (the row stride of y is then
  // never used, so m may be anything).
  template <int R, bool Arith>
  static void matvec(const uint16_t* packed, const float* x, float* y, int64_t k, float wscale,
                     bool accum, int64_t blk_begin, int64_t blk_end) {
    matmul<R, Arith>(packed, x, y, 1, 0, k, wscale, accum, blk_begin, blk_end);
  }

  template <int R, bool>
  static void matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                     int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
    const Geom g = Geom::make(m, k, R);
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      float acc[8][32];
      for (int64_t b = 0; b < B; ++b)
        for (int r = 0; r < 32; ++r) acc[b][r] = 0.0f;
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        group_products<R>(grp, Q, x, k, B, acc);
      });
      for (int64_t b = 0; b < B; ++b) {
        float* yp = y + b * m + 32 * p;
        for (int r = 0; r < 32; ++r) {
          const float v = acc[b][r] * wscale;
          yp[r] = accum ? yp[r] + v : v;
        }
      }
    }
  }
};

constexpr Kernels kScalar = kernels_of<ScalarImpl>();

// Test hooks (see TierProbes): the per-state work of this tier, a table load
// or the value code computed in place, and the layout helper's expansion.
void probe_decode(const uint32_t* s, int64_t n, bool arith, float* out) {
  if (arith) {
    for (int64_t i = 0; i < n; ++i) out[i] = half_to_float(decode_state_half(s[i]));
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = g_lut32[s[i]];
  }
}

void probe_expand_group(const uint16_t* buf, int R, uint32_t* states) {
  with_bits(R, [&](auto r) {
    unpack_group_states<decltype(r)::value>(buf, reinterpret_cast<uint32_t(*)[8][32]>(states));
  });
}

constexpr TierProbes kScalarProbes = {probe_decode, probe_expand_group};

}  // namespace

// scalar_kernels(), scalar_probes() (testscalar_... in the test tier's
// compilation of this source).
const Kernels* WZR_CPU_ACCESSOR(kernels)() { return &kScalar; }
const TierProbes* WZR_CPU_ACCESSOR(probes)() { return &kScalarProbes; }

}  // namespace wzr_cpu
