// The 512-bit kernel template shared by the AVX-512 and AVX-512 FP16 tiers.
//
// Note [One private copy per 512-bit tier]
// This file is not a normal header.  Each 512-bit tier source includes it
// inside its own `namespace wzr_cpu { namespace { ... } }`, after including
// <immintrin.h>, wzr_trellis_cpu.h and wzr_trellis_layout.h at file scope,
// and then instantiates the templates with its decode policy D.  Everything
// here therefore has internal linkage in each tier's object: the copy
// compiled with AVX-512 FP16 can never be merged with the copy compiled
// without it.  The file includes nothing itself, since an #include here
// would land inside the unnamed namespace.
//
// A decode policy D is a stateless type with
//   static __m512 decode16(__m512i s, bool arith);
// (16 states zero-extended to 32 bits in, their 16 decoded floats out).
//
// Work order and lane mapping (binding for the rounding of matvec/matmul):
// row blocks p, warps w, steps ki, tile columns subki, tile rows submi.  The
// 32 tile lanes of a tile are two vector halves h (lanes 16h .. 16h + 15).
// Each vector lane of an accumulator is the partial sum of one tile lane for
// one output row: chain `ag` (rows l / 4) takes w0*xp0, w1*xp1, w4*xp2,
// w5*xp3 per k-tile, chain `a8` (rows l / 4 + 8) w2, w3, w6, w7; all fused
// multiply-adds.  After the block the four lanes of a row are reduced as
// (a0 + a1) + (a2 + a3), scaled (rounded) and stored or added.

#ifndef WZR_TRELLIS_CPU_ZMM_BODY
#define WZR_TRELLIS_CPU_ZMM_BODY

// True unless the decode variant asks for the table (read once per call).
inline bool zmm_use_arith() { return g_decode_variant != DECODE_LUT; }

// Lane i = g_lut32[idx[i]]; every idx is below 65536.
inline __m512 zmm_lut_gather(__m512i idx) { return _mm512_i32gather_ps(idx, g_lut32, 4); }

// Lane i = base + 2 * (i mod 4): the tile column of lane i's states 0/2
// (base 0), 1/3 (base 1), 4/6 (base 8) and 5/7 (base 9).
inline __m512i zmm_pidx(int base) {
  return _mm512_add_epi32(_mm512_set1_epi32(base),
                          _mm512_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6));
}

// The four input patterns of one k-tile: xp[n] lane i = xt[pidx_n[i]].
struct ZmmXPerm {
  __m512 p0, p1, p2, p3;
};

inline ZmmXPerm zmm_xperm(const float* xt) {
  const __m512 v = _mm512_loadu_ps(xt);
  return {_mm512_permutexvar_ps(zmm_pidx(0), v), _mm512_permutexvar_ps(zmm_pidx(1), v),
          _mm512_permutexvar_ps(zmm_pidx(8), v), _mm512_permutexvar_ps(zmm_pidx(9), v)};
}

// Decodes the 8 x 32 states of one tile (st[j][lane]) into w[j][h].
template <class D>
inline void zmm_decode_tile(const uint32_t (*st)[32], bool arith, __m512 w[8][2]) {
  for (int j = 0; j < 8; ++j)
    for (int h = 0; h < 2; ++h)
      w[j][h] = D::decode16(_mm512_load_si512(st[j] + 16 * h), arith);
}

// The eight fused multiply-adds of one tile half into chains ag and a8.
inline void zmm_tile_fma(const __m512 w[8], const ZmmXPerm& xp, __m512& ag, __m512& a8) {
  ag = _mm512_fmadd_ps(w[0], xp.p0, ag);
  ag = _mm512_fmadd_ps(w[1], xp.p1, ag);
  ag = _mm512_fmadd_ps(w[4], xp.p2, ag);
  ag = _mm512_fmadd_ps(w[5], xp.p3, ag);
  a8 = _mm512_fmadd_ps(w[2], xp.p0, a8);
  a8 = _mm512_fmadd_ps(w[3], xp.p1, a8);
  a8 = _mm512_fmadd_ps(w[6], xp.p2, a8);
  a8 = _mm512_fmadd_ps(w[7], xp.p3, a8);
}

// Reduces one row block's partial sums acc[submi][half][h][16] into the 32
// outputs yp[0..31]: row 16 submi + 8 half + 4 h + rq takes lanes 4rq..4rq+3.
inline void zmm_block_epilogue(const float (*acc)[2][2][16], float* yp, float wscale,
                               bool accum) {
  for (int submi = 0; submi < 2; ++submi)
    for (int half = 0; half < 2; ++half)
      for (int h = 0; h < 2; ++h)
        for (int rq = 0; rq < 4; ++rq) {
          const float* a = acc[submi][half][h] + 4 * rq;
          const float v = (a[0] + a[1]) + (a[2] + a[3]);
          const float t = v * wscale;
          float& out = yp[16 * submi + 8 * half + 4 * h + rq];
          out = accum ? out + t : t;
        }
}

template <class D, int R>
void zmm_decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  const bool arith = zmm_use_arith();
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float dec[8][32];
  for (int64_t p = 0; p < m / 32; ++p) {
    const uint16_t* base = packed + p * g.weight_row_step;
    for (int w = 0; w < 32; ++w) {
      const int64_t steps = g.warp_steps(w);
      for (int64_t ki = 0; ki < steps; ++ki) {
        const int64_t Q = Geom::group_col(w, ki);
        unpack_group_states<R>(base + Q * g.weight_step, states);
        for (int subki = 0; subki < 2; ++subki)
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int j = 0; j < 8; ++j)
              for (int h = 0; h < 2; ++h)
                _mm512_store_ps(dec[j] + 16 * h,
                                D::decode16(_mm512_load_si512(st[j] + 16 * h), arith));
            for (int l = 0; l < 32; ++l) {
              const int64_t r0 = 16 * (2 * p + submi) + (l >> 2);
              const int64_t c0 = 16 * (2 * Q + subki) + 2 * (l & 3);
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

template <class D, int R>
void zmm_matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                     int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const bool arith = zmm_use_arith();
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[8][2][2][2][16];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t b = 0; b < B; ++b)
      for (int i = 0; i < 8; ++i) _mm512_store_ps(&accbuf[b][0][0][0][0] + 16 * i, _mm512_setzero_ps());
    const uint16_t* base = packed + p * g.weight_row_step;
    for (int w = 0; w < 32; ++w) {
      const int64_t steps = g.warp_steps(w);
      for (int64_t ki = 0; ki < steps; ++ki) {
        const int64_t Q = Geom::group_col(w, ki);
        unpack_group_states<R>(base + Q * g.weight_step, states);
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t kt = 2 * Q + subki;
          for (int submi = 0; submi < 2; ++submi) {
            __m512 wv[8][2];
            zmm_decode_tile<D>(states[kSlotMap[submi][subki]], arith, wv);
            for (int h = 0; h < 2; ++h) {
              const __m512 wh[8] = {wv[0][h], wv[1][h], wv[2][h], wv[3][h],
                                    wv[4][h], wv[5][h], wv[6][h], wv[7][h]};
              for (int64_t b = 0; b < B; ++b) {
                const ZmmXPerm xp = zmm_xperm(x + b * k + 16 * kt);
                __m512 ag = _mm512_load_ps(accbuf[b][submi][0][h]);
                __m512 a8 = _mm512_load_ps(accbuf[b][submi][1][h]);
                zmm_tile_fma(wh, xp, ag, a8);
                _mm512_store_ps(accbuf[b][submi][0][h], ag);
                _mm512_store_ps(accbuf[b][submi][1][h], a8);
              }
            }
          }
        }
      }
    }
    for (int64_t b = 0; b < B; ++b) zmm_block_epilogue(accbuf[b], y + b * m + 32 * p, wscale, accum);
  }
}

template <class D, int R>
void zmm_matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t /*m*/, int64_t k,
                     float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  // With B = 1 the row stride of y is never used.
  zmm_matmul_impl<D, R>(packed, x, y, 1, 0, k, wscale, accum, blk_begin, blk_end);
}

template <class D>
void zmm_decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  switch (R) {
    case 1: return zmm_decompress_impl<D, 1>(packed, W, m, k);
    case 2: return zmm_decompress_impl<D, 2>(packed, W, m, k);
    case 3: return zmm_decompress_impl<D, 3>(packed, W, m, k);
    default: return zmm_decompress_impl<D, 4>(packed, W, m, k);
  }
}

template <class D>
void zmm_matvec(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  switch (R) {
    case 1: return zmm_matvec_impl<D, 1>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return zmm_matvec_impl<D, 2>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return zmm_matvec_impl<D, 3>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    default: return zmm_matvec_impl<D, 4>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
}

template <class D>
void zmm_matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                int64_t k, int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  switch (R) {
    case 1: return zmm_matmul_impl<D, 1>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return zmm_matmul_impl<D, 2>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return zmm_matmul_impl<D, 3>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    default: return zmm_matmul_impl<D, 4>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}

// Probe helpers: the tier's decode over an array and its group expansion.
template <class D>
void zmm_probe_decode(const uint32_t* s, int64_t n, bool arith, float* out) {
  for (int64_t i = 0; i + 16 <= n; i += 16)
    _mm512_storeu_ps(out + i, D::decode16(_mm512_loadu_si512(s + i), arith));
}

inline void zmm_probe_expand(const uint16_t* buf, int R, uint32_t* states) {
  auto* st = reinterpret_cast<uint32_t(*)[8][32]>(states);
  switch (R) {
    case 1: return unpack_group_states<1>(buf, st);
    case 2: return unpack_group_states<2>(buf, st);
    case 3: return unpack_group_states<3>(buf, st);
    default: return unpack_group_states<4>(buf, st);
  }
}

#endif  // WZR_TRELLIS_CPU_ZMM_BODY
