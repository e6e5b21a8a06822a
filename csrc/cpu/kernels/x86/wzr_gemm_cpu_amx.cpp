// Decode-GEMM kernels on the matrix units (AMX tiles with bfloat16
// products), compiled with AVX-512 F, VL, BW, BF16, FMA, F16C and AMX-TILE
// and AMX-BF16, and reached only through amx_gemm() (cpu_matrix_units in
// x86/wzr_cpu_features_x86.cpp),
// once it has found the units and the operating system's permission to use
// them.  Everything but the accessor has internal linkage (Note
// [Instruction-set isolation]).  Note [Matrix-unit float32 products] in
// wzr_gemm_cpu.h defines the float32 results; the bfloat16 entries are
// described with their record.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "wzr_gemm_cpu.h"

namespace wzr_cpu {
namespace {

// Palette 1, eight tiles of 16 rows by 64 bytes: a float accumulator of
// 16 x 16, a bfloat16 operand of 16 x 32 or a pair-interleaved one of
// 16 pairs x 16 columns.
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

// The nearest bfloat16 (ties to even) of 16 finite floats, as floats.
inline __m512 round_bf16(__m512 x) {
  const __m512i u = _mm512_castps_si512(x);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  const __m512i r = _mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), odd);
  return _mm512_castsi512_ps(_mm512_and_si512(r, _mm512_set1_epi32(int(0xFFFF0000u))));
}

// Bits of the bfloat16 parts of 16 floats, in the low halves of 32-bit
// lanes: h the bfloat16 nearest x, m the one nearest the rest x - h, l the
// rest x - h - m.  Both subtractions are exact, and for x that pack_x
// accepts l is a bfloat16, so x = h + m + l with |m| <= 2^-8 |x| and
// |l| <= 2^-16 |x|.
inline void split3(__m512 x, __m512i* h, __m512i* m, __m512i* l) {
  const __m512 hf = round_bf16(x);
  const __m512 r = _mm512_sub_ps(x, hf);
  const __m512 mf = round_bf16(r);
  const __m512 lf = _mm512_sub_ps(r, mf);
  *h = _mm512_srli_epi32(_mm512_castps_si512(hf), 16);
  *m = _mm512_srli_epi32(_mm512_castps_si512(mf), 16);
  *l = _mm512_srli_epi32(_mm512_castps_si512(lf), 16);
}

// Lanes of x outside the accepted range: not zero and either not finite or
// of magnitude below 2^-60 or above 2^60.
inline __mmask16 out_of_range(__m512 x) {
  const __m512i a = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7FFFFFFF));
  const __m512i lo = _mm512_set1_epi32((127 - 60) << 23);
  const __m512i hi = _mm512_set1_epi32((127 + 60) << 23);
  const __mmask16 zero = _mm512_cmpeq_epi32_mask(a, _mm512_setzero_si512());
  const __mmask16 inside = _mm512_cmpge_epi32_mask(a, lo) & _mm512_cmple_epi32_mask(a, hi);
  return __mmask16(~(zero | inside));
}

// Two 16-lane sets of 16-bit values (low halves) as one 32-lane vector:
// lane 2i from a[i], lane 2i + 1 from b[i].
inline __m512i interleave16(__m512i a, __m512i b) {
  return _mm512_or_si512(a, _mm512_slli_epi32(b, 16));
}

// The tile of one step and part from pairs[b][kp] (the 32-bit word of
// columns 2kp, 2kp + 1 of batch row b): row kp holds the words of batch rows
// 0 .. 15.
inline void store_pair_tile(const uint32_t pairs[16][16], uint16_t* tile) {
  uint32_t* t = reinterpret_cast<uint32_t*>(tile);
  for (int kp = 0; kp < 16; ++kp)
    for (int b = 0; b < 16; ++b) t[kp * 16 + b] = pairs[b][kp];
}

bool pack_x(const float* x, int64_t ldx, int64_t rows, int64_t n, uint16_t* xp) {
  // Pairs (even column, odd column) of each part for every row, as 32-bit
  // words: pairs[part][b][kp] over one 32-column step, transposed to the
  // tile rows afterwards.
  alignas(64) uint32_t pairs[3][16][16];
  __mmask16 bad = 0;
  const __m512i even_idx =
      _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd_idx =
      _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  for (int64_t s = 0; s < n / 32; ++s) {
    for (int64_t b = 0; b < 16; ++b) {
      if (b >= rows) {
        for (int p = 0; p < 3; ++p) std::memset(pairs[p][b], 0, sizeof pairs[p][b]);
        continue;
      }
      const float* src = x + b * ldx + s * 32;
      const __m512 x0 = _mm512_loadu_ps(src);
      const __m512 x1 = _mm512_loadu_ps(src + 16);
      bad |= out_of_range(x0) | out_of_range(x1);
      const __m512 ev = _mm512_permutex2var_ps(x0, even_idx, x1);
      const __m512 od = _mm512_permutex2var_ps(x0, odd_idx, x1);
      __m512i eh, em, el, oh, om, ol;
      split3(ev, &eh, &em, &el);
      split3(od, &oh, &om, &ol);
      _mm512_store_si512(pairs[0][b], interleave16(eh, oh));
      _mm512_store_si512(pairs[1][b], interleave16(em, om));
      _mm512_store_si512(pairs[2][b], interleave16(el, ol));
    }
    for (int p = 0; p < 3; ++p) store_pair_tile(pairs[p], xp + (s * 3 + p) * 512);
  }
  return bad == 0;
}

void split_w(const uint16_t* h, int64_t rows, int64_t d, uint16_t* hi, uint16_t* lo) {
  const int64_t steps = d / 32;
  for (int64_t r = 0; r < rows; ++r) {
    // Row r of the slab of 16 rows r / 16: row r % 16 of each step's tile,
    // 32 columns (64 bytes) a step.
    const int64_t base = ((r / 16) * steps * 16 + r % 16) * 32;
    for (int64_t c = 0; c < d; c += 32) {
      const __m512 w0 = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(h + r * d + c)));
      const __m512 w1 = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(h + r * d + c + 16)));
      // The nearest bfloat16 of each weight (ties to even), then the rests,
      // exact, which are bfloat16 values themselves.
      const __m512i h16 = (__m512i)_mm512_cvtne2ps_pbh(w1, w0);
      const __m512 hf0 = _mm512_castsi512_ps(
          _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(h16)), 16));
      const __m512 hf1 = _mm512_castsi512_ps(
          _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(h16, 1)), 16));
      const __m512i l16 =
          (__m512i)_mm512_cvtne2ps_pbh(_mm512_sub_ps(w1, hf1), _mm512_sub_ps(w0, hf0));
      const int64_t at = base + (c / 32) * 512;
      _mm512_store_si512(hi + at, h16);
      _mm512_store_si512(lo + at, l16);
    }
  }
}

void load_config() {
  TileConfig cfg;
  for (int t = 0; t < 8; ++t) {
    cfg.rows[t] = 16;
    cfg.colsb[t] = 64;
  }
  _tile_loadconfig(&cfg);
}

// f(std::true_type, bb) for the batch blocks bb, bb + 1 in pairs, then
// f(std::false_type, bb) for an unpaired last block, with this thread's tile
// configuration loaded around them.
template <typename F>
void over_block_pairs(int64_t bblocks, const F& f) {
  load_config();
  int64_t bb = 0;
  for (; bb + 2 <= bblocks; bb += 2) f(std::true_type{}, bb);
  if (bb < bblocks) f(std::false_type{}, bb);
  _tile_release();
}

// Accumulator tiles 0 and 2 (and with kPair 1 and 3, 256 floats further on)
// from p0 and p2, or zeros with init; and back.
template <bool kPair>
inline void load_acc(const float* p0, const float* p2, bool init) {
  if (init) {
    _tile_zero(0);
    _tile_zero(2);
    if constexpr (kPair) {
      _tile_zero(1);
      _tile_zero(3);
    }
  } else {
    _tile_loadd(0, p0, 64);
    _tile_loadd(2, p2, 64);
    if constexpr (kPair) {
      _tile_loadd(1, p0 + 256, 64);
      _tile_loadd(3, p2 + 256, 64);
    }
  }
}

template <bool kPair>
inline void store_acc(float* p0, float* p2) {
  _tile_stored(0, p0, 64);
  _tile_stored(2, p2, 64);
  if constexpr (kPair) {
    _tile_stored(1, p0 + 256, 64);
    _tile_stored(3, p2 + 256, 64);
  }
}

// accumulate for the batch block bb and, with kPair, bb + 1.  Each output's
// products are the same, in the same order, either way.
template <bool kPair>
void accumulate_blocks(const uint16_t* wh, const uint16_t* wl, int64_t slabs, const uint16_t* x0,
                       int64_t xb_stride, int64_t steps, int64_t bblocks, int64_t bb, float* cm,
                       float* cs, bool init) {
  const uint16_t* x1 = x0 + xb_stride;
  for (int64_t slab = 0; slab < slabs; ++slab) {
    float* m0 = cm + (slab * bblocks + bb) * 256;
    float* s0 = cs + (slab * bblocks + bb) * 256;
    load_acc<kPair>(m0, s0, init);
    const uint16_t* ah = wh + slab * steps * 512;
    const uint16_t* al = wl + slab * steps * 512;
    // Tiles: 0, 1 the leading products of the two batch blocks, 2, 3 the
    // others; 4 and 5 the weights' high and low parts; 6 and 7 a part of
    // the batch for the two blocks.
    for (int64_t s = 0; s < steps; ++s) {
      const uint16_t* t0 = x0 + s * 1536;
      const uint16_t* t1 = x1 + s * 1536;
      _tile_loadd(4, ah + s * 512, 64);
      _tile_loadd(5, al + s * 512, 64);
      _tile_loadd(6, t0, 64);
      if constexpr (kPair) _tile_loadd(7, t1, 64);
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(2, 5, 6);
      if constexpr (kPair) {
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(3, 5, 7);
      }
      _tile_loadd(6, t0 + 512, 64);
      if constexpr (kPair) _tile_loadd(7, t1 + 512, 64);
      _tile_dpbf16ps(2, 4, 6);
      _tile_dpbf16ps(2, 5, 6);
      if constexpr (kPair) {
        _tile_dpbf16ps(3, 4, 7);
        _tile_dpbf16ps(3, 5, 7);
      }
      _tile_loadd(6, t0 + 1024, 64);
      if constexpr (kPair) _tile_loadd(7, t1 + 1024, 64);
      _tile_dpbf16ps(2, 4, 6);
      if constexpr (kPair) _tile_dpbf16ps(3, 4, 7);
    }
    store_acc<kPair>(m0, s0);
  }
}

void accumulate(const uint16_t* wh, const uint16_t* wl, int64_t slabs, const uint16_t* xp,
                int64_t xb_stride, int64_t steps, int64_t bblocks, float* cm, float* cs,
                bool init) {
  over_block_pairs(bblocks, [&](auto pair, int64_t bb) {
    accumulate_blocks<decltype(pair)::value>(wh, wl, slabs, xp + bb * xb_stride, xb_stride, steps,
                                             bblocks, bb, cm, cs, init);
  });
}

void pack_bf16(const uint16_t* xb, int64_t ldx, int64_t rows, int64_t n, uint16_t* xp) {
  alignas(64) uint32_t pairs[16][16];
  for (int64_t s = 0; s < n / 32; ++s) {
    for (int64_t b = 0; b < 16; ++b) {
      if (b < rows) std::memcpy(pairs[b], xb + b * ldx + s * 32, sizeof pairs[b]);
      else std::memset(pairs[b], 0, sizeof pairs[b]);
    }
    store_pair_tile(pairs, xp + s * 512);
  }
}

// accumulate_bf16 for the batch block bb and, with kPair, bb + 1.
template <bool kPair>
void accumulate_bf16_blocks(const uint16_t* w, int64_t ldw, int64_t slabs, const uint16_t* x0,
                            int64_t xb_stride, int64_t steps, int64_t bblocks, int64_t bb, float* c,
                            bool init) {
  const int64_t wstride = ldw * int64_t(sizeof(uint16_t));
  const uint16_t* x1 = x0 + xb_stride;
  for (int64_t slab = 0; slab < slabs; slab += 2) {
    // Tiles 0-3: the accumulators of (slab, bb), (slab, bb + 1),
    // (slab + 1, bb), (slab + 1, bb + 1); 4 and 5 the weights of the two
    // slabs; 6 and 7 the batch of the two blocks.
    float* c0 = c + (slab * bblocks + bb) * 256;
    float* c1 = c0 + bblocks * 256;
    load_acc<kPair>(c0, c1, init);
    const uint16_t* a0 = w + slab * 16 * ldw;
    const uint16_t* a1 = a0 + 16 * ldw;
    for (int64_t s = 0; s < steps; ++s) {
      _tile_loadd(6, x0 + s * 512, 64);
      _tile_loadd(4, a0 + s * 32, wstride);
      _tile_dpbf16ps(0, 4, 6);
      _tile_loadd(5, a1 + s * 32, wstride);
      _tile_dpbf16ps(2, 5, 6);
      if constexpr (kPair) {
        _tile_loadd(7, x1 + s * 512, 64);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(3, 5, 7);
      }
    }
    store_acc<kPair>(c0, c1);
  }
}

void accumulate_bf16(const uint16_t* w, int64_t ldw, int64_t slabs, const uint16_t* xp,
                     int64_t xb_stride, int64_t steps, int64_t bblocks, float* c, bool init) {
  over_block_pairs(bblocks, [&](auto pair, int64_t bb) {
    accumulate_bf16_blocks<decltype(pair)::value>(w, ldw, slabs, xp + bb * xb_stride, xb_stride,
                                                  steps, bblocks, bb, c, init);
  });
}

// The 16 x 16 floats r[0..15] (row i in r[i]) transposed in place.
inline void transpose16(__m512 r[16]) {
  __m512 a[16], b[16];
  for (int i = 0; i < 16; i += 2) {
    a[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    a[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  // Each 128-bit lane L of b[4i + q] now holds column 4L + q of rows
  // 4i .. 4i + 3.
  for (int i = 0; i < 16; i += 4) {
    b[i] = _mm512_shuffle_ps(a[i], a[i + 2], 0x44);
    b[i + 1] = _mm512_shuffle_ps(a[i], a[i + 2], 0xEE);
    b[i + 2] = _mm512_shuffle_ps(a[i + 1], a[i + 3], 0x44);
    b[i + 3] = _mm512_shuffle_ps(a[i + 1], a[i + 3], 0xEE);
  }
  for (int q = 0; q < 4; ++q) {
    const __m512 u0 = _mm512_shuffle_f32x4(b[q], b[4 + q], 0x44);
    const __m512 u1 = _mm512_shuffle_f32x4(b[8 + q], b[12 + q], 0x44);
    const __m512 v0 = _mm512_shuffle_f32x4(b[q], b[4 + q], 0xEE);
    const __m512 v1 = _mm512_shuffle_f32x4(b[8 + q], b[12 + q], 0xEE);
    r[q] = _mm512_shuffle_f32x4(u0, u1, 0x88);
    r[4 + q] = _mm512_shuffle_f32x4(u0, u1, 0xDD);
    r[8 + q] = _mm512_shuffle_f32x4(v0, v1, 0x88);
    r[12 + q] = _mm512_shuffle_f32x4(v0, v1, 0xDD);
  }
}

void store_rows(const float* c0, const float* c1, int64_t slabs, int64_t bblocks, int64_t B,
                float scale, float* y, int64_t ldy) {
  const __m512 sc = _mm512_set1_ps(scale);
  for (int64_t slab = 0; slab < slabs; ++slab)
    for (int64_t bb = 0; bb * 16 < B; ++bb) {
      const int64_t at = (slab * bblocks + bb) * 256;
      __m512 r[16];
      for (int i = 0; i < 16; ++i) {
        __m512 v = _mm512_load_ps(c0 + at + 16 * i);
        if (c1 != nullptr) v = _mm512_add_ps(v, _mm512_load_ps(c1 + at + 16 * i));
        r[i] = _mm512_mul_ps(v, sc);
      }
      transpose16(r);
      const int64_t rows = B - 16 * bb < 16 ? B - 16 * bb : 16;
      for (int64_t j = 0; j < rows; ++j)
        _mm512_storeu_ps(y + (16 * bb + j) * ldy + 16 * slab, r[j]);
    }
}

constexpr AmxGemmKernels kAmxGemm = {pack_x,    split_w,         accumulate,
                                     pack_bf16, accumulate_bf16, store_rows};

}  // namespace

const AmxGemmKernels* amx_gemm_kernels() { return &kAmxGemm; }

}  // namespace wzr_cpu
