// AVX2 tier: decompress, matvec and matmul with eight float lanes, AVX2
// integer code, FMA and F16C conversions.
//
// This file is compiled with -mavx2 -mfma -mf16c (and its own
// WZR_CPU_CAPABILITY, see Note [Instruction-set isolation]); everything but
// the two accessors sits in an unnamed namespace, and the accessors only
// return addresses of constant records, so nothing here executes before the
// dispatcher has checked the processor for AVX2, FMA and F16C.
//
// Note [AVX2 summation order]
// Each of a tile's 32 lanes keeps its own accumulator chain per output row
// (anchor row r0 and r0 + 8).  Per k-tile, in walk order (warp w, step ki,
// subki), the chain of row r0 takes fma(w0, x[c]), fma(w1, x[c+1]),
// fma(w4, x[c+8]), fma(w5, x[c+9]) and the chain of row r0 + 8 takes w2, w3,
// w6, w7 against the same inputs, one rounding per fused multiply-add.  After
// the row block, the four lanes of a row are reduced as (a0 + a1) + (a2 + a3),
// multiplied by wscale (rounded) and then stored or added (rounded).  The
// 512-bit tiers run the same chains, so all vector tiers agree bit for bit;
// any rescheduling here must keep each chain's order.
#include <immintrin.h>

#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"

namespace wzr_cpu {
namespace {

// True unless the table decode is requested (DECODE_AUTO decodes
// arithmetically on this tier).  Read once at the start of each kernel call.
inline bool use_arith() { return g_decode_variant != DECODE_LUT; }

// Eight states (low 16 bits of each 32-bit lane) -> their weights, by one
// gather from g_lut32.
inline __m256 decode8_lut(__m256i idx) { return _mm256_i32gather_ps(g_lut32, idx, 4); }

// Eight states -> their weights by the value code: the 32-bit code word's two
// binary16 halves are widened, added (exact) and rounded once to half, with
// round-to-nearest-even fixed in the instruction, so the result equals the
// table entry bit for bit.
inline __m256 decode8_arith(__m256i s) {
  const __m256i h = _mm256_add_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(int(kCodeMul))),
                                     _mm256_set1_epi32(int(kCodeAdd)));
  const __m256i r = _mm256_xor_si256(_mm256_and_si256(h, _mm256_set1_epi32(int(kCodeMask))),
                                     _mm256_set1_epi32(int(kCodeXor)));
  const __m256i lo = _mm256_and_si256(r, _mm256_set1_epi32(0xFFFF));
  const __m256i hi = _mm256_srli_epi32(r, 16);
  const __m128i lo16 = _mm_packus_epi32(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
  const __m128i hi16 = _mm_packus_epi32(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
  const __m256 sum = _mm256_add_ps(_mm256_cvtph_ps(lo16), _mm256_cvtph_ps(hi16));
  return _mm256_cvtph_ps(_mm256_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

inline __m256 decode8(__m256i s, bool arith) { return arith ? decode8_arith(s) : decode8_lut(s); }

inline __m256i load_states(const uint32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

template <int R>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const bool arith = use_arith();
  const Geom g = Geom::make(m, k, R);
  const int64_t blocks = m / 32;
  alignas(32) uint32_t states[4][8][32];
  alignas(32) float dec[8][32];
  for (int64_t p = 0; p < blocks; ++p) {
    const uint16_t* base = packed + p * g.weight_row_step;
    for (int w = 0; w < 32; ++w) {
      const int64_t steps = g.warp_steps(w);
      for (int64_t ki = 0; ki < steps; ++ki) {
        const int64_t Q = Geom::group_col(w, ki);
        unpack_group_states<R>(base + Q * g.weight_step, states);
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t k_tile = 2 * Q + subki;
          for (int submi = 0; submi < 2; ++submi) {
            const int64_t m_tile = 2 * p + submi;
            const auto& st = states[kSlotMap[submi][subki]];
            for (int j = 0; j < 8; ++j)
              for (int q = 0; q < 4; ++q)
                _mm256_store_ps(&dec[j][8 * q], decode8(load_states(&st[j][8 * q]), arith));
            for (int l = 0; l < 32; ++l) {
              const int64_t r0 = 16 * m_tile + (l >> 2);
              const int64_t c0 = 16 * k_tile + 2 * (l & 3);
              uint16_t* w00 = W + r0 * k + c0;
              uint16_t* w80 = w00 + 8 * k;
              w00[0] = float_to_half_rn(dec[0][l]);
              w00[1] = float_to_half_rn(dec[1][l]);
              w80[0] = float_to_half_rn(dec[2][l]);
              w80[1] = float_to_half_rn(dec[3][l]);
              w00[8] = float_to_half_rn(dec[4][l]);
              w00[9] = float_to_half_rn(dec[5][l]);
              w80[8] = float_to_half_rn(dec[6][l]);
              w80[9] = float_to_half_rn(dec[7][l]);
            }
          }
        }
      }
    }
  }
}

// Lane i of xp0, xp1, xp2, xp3 holds x at columns c, c + 1, c + 8, c + 9 of
// the k-tile at xc, with c = 2 * (i mod 4).
struct XPerm {
  __m256 xp0, xp1, xp2, xp3;
};

inline XPerm permute_inputs(const float* xc) {
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  const __m256 xlo = _mm256_loadu_ps(xc);
  const __m256 xhi = _mm256_loadu_ps(xc + 8);
  return {_mm256_permutevar8x32_ps(xlo, pidx0), _mm256_permutevar8x32_ps(xlo, pidx1),
          _mm256_permutevar8x32_ps(xhi, pidx0), _mm256_permutevar8x32_ps(xhi, pidx1)};
}

// The two chains of one lane quarter (Note [AVX2 summation order]).
inline void fma_chains(const __m256 wv[8], const XPerm& xp, float* ag_p, float* a8_p) {
  __m256 ag = _mm256_load_ps(ag_p);
  __m256 a8 = _mm256_load_ps(a8_p);
  ag = _mm256_fmadd_ps(wv[0], xp.xp0, ag);
  a8 = _mm256_fmadd_ps(wv[2], xp.xp0, a8);
  ag = _mm256_fmadd_ps(wv[1], xp.xp1, ag);
  a8 = _mm256_fmadd_ps(wv[3], xp.xp1, a8);
  ag = _mm256_fmadd_ps(wv[4], xp.xp2, ag);
  a8 = _mm256_fmadd_ps(wv[6], xp.xp2, a8);
  ag = _mm256_fmadd_ps(wv[5], xp.xp3, ag);
  a8 = _mm256_fmadd_ps(wv[7], xp.xp3, a8);
  _mm256_store_ps(ag_p, ag);
  _mm256_store_ps(a8_p, a8);
}

// Reduces one row block's lane sums acc[submi][half][q][i] into 32 outputs.
inline void reduce_block(const float acc[2][2][4][8], float* yp, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi)
    for (int half = 0; half < 2; ++half)
      for (int q = 0; q < 4; ++q) {
        const float* a = acc[submi][half][q];
        const float r_even = (a[0] + a[1]) + (a[2] + a[3]);
        const float r_odd = (a[4] + a[5]) + (a[6] + a[7]);
        const int row = 16 * submi + 8 * half + 2 * q;
        const float ve = r_even * wscale;
        const float vo = r_odd * wscale;
        if (accum) {
          yp[row] = yp[row] + ve;
          yp[row + 1] = yp[row + 1] + vo;
        } else {
          yp[row] = ve;
          yp[row + 1] = vo;
        }
      }
}

template <int R>
void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t /*m*/, int64_t k,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const bool arith = use_arith();
  // m does not enter the walk (only k does); pass a valid multiple of 32.
  const Geom g = Geom::make(32, k, R);
  alignas(32) uint32_t states[4][8][32];
  alignas(32) float accbuf[2][2][4][8];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int i = 0; i < 16; ++i) _mm256_store_ps(&accbuf[0][0][0][0] + 8 * i, _mm256_setzero_ps());
    const uint16_t* base = packed + p * g.weight_row_step;
    for (int w = 0; w < 32; ++w) {
      const int64_t steps = g.warp_steps(w);
      for (int64_t ki = 0; ki < steps; ++ki) {
        const int64_t Q = Geom::group_col(w, ki);
        unpack_group_states<R>(base + Q * g.weight_step, states);
        for (int subki = 0; subki < 2; ++subki) {
          const XPerm xp = permute_inputs(x + 16 * (2 * Q + subki));
          for (int submi = 0; submi < 2; ++submi) {
            const auto& st = states[kSlotMap[submi][subki]];
            for (int q = 0; q < 4; ++q) {
              __m256 wv[8];
              for (int j = 0; j < 8; ++j) wv[j] = decode8(load_states(&st[j][8 * q]), arith);
              fma_chains(wv, xp, accbuf[submi][0][q], accbuf[submi][1][q]);
            }
          }
        }
      }
    }
    reduce_block(accbuf, y + 32 * p, wscale, accum);
  }
}

template <int R>
void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                 int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const bool arith = use_arith();
  const Geom g = Geom::make(m, k, R);
  alignas(32) uint32_t states[4][8][32];
  alignas(32) float accbuf[8][2][2][4][8];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t b = 0; b < B; ++b)
      for (int i = 0; i < 16; ++i)
        _mm256_store_ps(&accbuf[b][0][0][0][0] + 8 * i, _mm256_setzero_ps());
    const uint16_t* base = packed + p * g.weight_row_step;
    for (int w = 0; w < 32; ++w) {
      const int64_t steps = g.warp_steps(w);
      for (int64_t ki = 0; ki < steps; ++ki) {
        const int64_t Q = Geom::group_col(w, ki);
        unpack_group_states<R>(base + Q * g.weight_step, states);
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t k_tile = 2 * Q + subki;
          for (int submi = 0; submi < 2; ++submi) {
            const auto& st = states[kSlotMap[submi][subki]];
            for (int q = 0; q < 4; ++q) {
              __m256 wv[8];
              for (int j = 0; j < 8; ++j) wv[j] = decode8(load_states(&st[j][8 * q]), arith);
              for (int64_t b = 0; b < B; ++b) {
                const XPerm xp = permute_inputs(x + b * k + 16 * k_tile);
                fma_chains(wv, xp, accbuf[b][submi][0][q], accbuf[b][submi][1][q]);
              }
            }
          }
        }
      }
    }
    for (int64_t b = 0; b < B; ++b) reduce_block(accbuf[b], y + b * m + 32 * p, wscale, accum);
  }
}

void decompress_avx2(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  switch (R) {
    case 1: return decompress_impl<1>(packed, W, m, k);
    case 2: return decompress_impl<2>(packed, W, m, k);
    case 3: return decompress_impl<3>(packed, W, m, k);
    default: return decompress_impl<4>(packed, W, m, k);
  }
}

void matvec_avx2(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  switch (R) {
    case 1: return matvec_impl<1>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return matvec_impl<2>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return matvec_impl<3>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    default: return matvec_impl<4>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
}

void matmul_avx2(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  switch (R) {
    case 1: return matmul_impl<1>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return matmul_impl<2>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return matmul_impl<3>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    default: return matmul_impl<4>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}

constexpr Kernels kAvx2 = {decompress_avx2, matvec_avx2, matmul_avx2};

// Test hooks (see TierProbes).
void probe_decode(const uint32_t* s, int64_t n, bool arith, float* out) {
  for (int64_t i = 0; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i,
                     decode8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), arith));
}

void probe_expand_group(const uint16_t* buf, int R, uint32_t* states) {
  alignas(32) uint32_t st[4][8][32];
  switch (R) {
    case 1: unpack_group_states<1>(buf, st); break;
    case 2: unpack_group_states<2>(buf, st); break;
    case 3: unpack_group_states<3>(buf, st); break;
    default: unpack_group_states<4>(buf, st); break;
  }
  const uint32_t* flat = &st[0][0][0];
  for (int i = 0; i < 4 * 8 * 32; ++i) states[i] = flat[i];
}

constexpr TierProbes kAvx2Probes = {probe_decode, probe_expand_group};

}  // namespace

const Kernels* avx2_kernels() { return &kAvx2; }
const TierProbes* avx2_probes() { return &kAvx2Probes; }

}  // namespace wzr_cpu
