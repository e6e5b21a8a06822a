// The 512-bit kernel template shared by the AVX-512 and AVX-512 FP16 tiers.
//
// Note [One private copy per 512-bit tier]
// Everything here sits in an unnamed namespace, so each 512-bit tier source
// that includes this header gets its own copy with internal linkage: the
// copy compiled with AVX-512 FP16 can never be merged with the copy compiled
// without it.  Each tier source then instantiates the templates with its
// decode policy D.
//
// A decode policy D is a stateless type with
//   static constexpr bool kFollowsRoundingMode;
// (see TierProbes::decode_follows_rounding_mode),
//   static void decode32(__m512i s, bool arith, __m512& f0, __m512& f1);
// (32 sixteen-bit states in; f0 lane i decodes 16-bit lane i, f1 lane i
// decodes 16-bit lane 16 + i), the form the multiply kernels use when
//   static constexpr bool kPairedLanes = true;
// With kPairedLanes false the multiply kernels instead use
//   static __m512 decode16(__m512i s, bool arith);
// (16 zero-extended states in 32-bit lanes in, their weights out, lane for
// lane; Note [Natural lane order]).  Both provide
//   static __m512i decode32_half(__m512i s, bool arith);
// (32 sixteen-bit states in, their 32 weights as binary16 patterns out, lane
// for lane), the form decompress uses.
//
// Work order and lane mapping (they fix the rounding of matvec/matmul): row
// blocks p, groups in walk order (Note [Group walk order]), tile columns
// subki, tile rows submi.  The
// 32 tile lanes of a tile are two vector halves h (lanes 16h .. 16h + 15).
// Each vector lane of an accumulator is the partial sum of one tile lane for
// one output row: chain `ag` (rows l / 4) takes w0*xp0, w1*xp1, w4*xp2,
// w5*xp3 per k-tile, chain `a8` (rows l / 4 + 8) w2, w3, w6, w7; all fused
// multiply-adds.  After the block the four lanes of a row are reduced as
// (a0 + a1) + (a2 + a3), scaled (rounded) and stored or added.

#pragma once

#include <immintrin.h>

#include <type_traits>

#include "wzr_trellis_cpu.h"
#include "wzr_trellis_layout.h"
#include "x86/wzr_bf16_zmm.h"

namespace wzr_cpu {
namespace {

// The per-state helpers must fold into the kernels' unrolled loops; left to
// itself the inliner gives up on the large bodies and passes the decoded
// vectors through memory.
#define WZR_ZMM_INLINE inline __attribute__((always_inline))

// Lane i = g_lut32[idx[i]]; every idx is below 65536.
WZR_ZMM_INLINE __m512 zmm_lut_gather(__m512i idx) { return _mm512_i32gather_ps(idx, g_lut32, 4); }

// Note [Paired lane order]
// The kernels expand one state index j of all 32 tile lanes of a tile into
// one vector of 32 sixteen-bit states, in paired order: 16-bit lane 2i holds
// tile lane i and lane 2i + 1 holds tile lane 16 + i (each 32-bit lane is the
// pair i, 16 + i).  The pair is built from two 32-bit window vectors with one
// bitwise select, so no cross-lane packing is needed.  The decode turns
// 16-bit lanes 0..15 into float vector f0 and 16..31 into f1, so float lane v
// of f_n is tile lane 8n + (v >> 1) + 16 (v & 1).  Each tile lane keeps its own
// accumulator lane throughout, so the chains are exactly those of natural
// order; only the input patterns (zmm_arrange_input) and the epilogue's lane
// lookup (zmm_acc_lane) follow the pairing.
// Float lane of tile lane T, in f_{(T >> 3) & 1}.
inline int zmm_acc_lane(int T) { return 2 * (T & 7) + (T >> 4); }

// Note [Natural lane order]
// A decode that works on 32-bit lanes (kPairedLanes false) takes the states
// of tile lanes 16h .. 16h + 15 straight from the windows of lane half h,
// cut to 16 bits: f_h lane v is tile lane 16h + v.  The chains are again
// those of natural order, one accumulator lane per tile lane; the input
// permutation and the epilogue's lookup follow this mapping instead.
template <bool kPaired>
inline int zmm_acc_vec(int T) {
  return kPaired ? (T >> 3) & 1 : T >> 4;
}
template <bool kPaired>
inline int zmm_acc_lane_of(int T) {
  return kPaired ? zmm_acc_lane(T) : T & 15;
}

// The value code on 32 sixteen-bit states at once, from 16-bit pieces: lo
// and hi receive the low and high binary16 halves of each state's code word.
// With mul = MHI:MLO and add = AHI:ALO, s * mul + add has low half
// (s * MLO + ALO) mod 2^16 and high half s * MHI + mulhi(s, MLO) + AHI +
// carry, where carry is set exactly when the low half wrapped (lo < ALO).
WZR_ZMM_INLINE void zmm_code_halves(__m512i s, __m512i& lo, __m512i& hi) {
  const __m512i mlo = _mm512_set1_epi16(short(kCodeMul & 0xFFFFu));
  const __m512i mhi = _mm512_set1_epi16(short(kCodeMul >> 16));
  const __m512i alo = _mm512_set1_epi16(short(kCodeAdd & 0xFFFFu));
  const __m512i ahi = _mm512_set1_epi16(short(kCodeAdd >> 16));
  lo = _mm512_add_epi16(_mm512_mullo_epi16(s, mlo), alo);
  hi = _mm512_add_epi16(_mm512_add_epi16(_mm512_mulhi_epu16(s, mlo), _mm512_mullo_epi16(s, mhi)),
                        ahi);
  const __mmask32 carry = _mm512_cmplt_epu16_mask(lo, alo);
  hi = _mm512_mask_sub_epi16(hi, carry, hi, _mm512_set1_epi16(-1));
  // (x & mask) ^ xor in one three-input operation (truth table 0x6A); both
  // halves use the same 16-bit constants.
  const __m512i mask = _mm512_set1_epi16(short(kCodeMask & 0xFFFFu));
  const __m512i xr = _mm512_set1_epi16(short(kCodeXor & 0xFFFFu));
  lo = _mm512_ternarylogic_epi32(lo, mask, xr, 0x6A);
  hi = _mm512_ternarylogic_epi32(hi, mask, xr, 0x6A);
}

// Table decode of 32 sixteen-bit states: f0 from lanes 0..15, f1 from 16..31.
WZR_ZMM_INLINE void zmm_lut_decode32(__m512i s, __m512& f0, __m512& f1) {
  f0 = zmm_lut_gather(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(s)));
  f1 = zmm_lut_gather(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(s, 1)));
}

// Binary16 patterns of 32 floats that are exact halves: f0 gives 16-bit
// lanes 0..15, f1 lanes 16..31.  The conversion's own round-to-nearest-even
// makes it exact whatever the MXCSR mode.
WZR_ZMM_INLINE __m512i zmm_halves_of(__m512 f0, __m512 f1) {
  constexpr int kRne = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtps_ph(f0, kRne)),
                            _mm512_cvtps_ph(f1, kRne), 1);
}

// Table decode of 32 sixteen-bit states to binary16 patterns, lane for lane.
WZR_ZMM_INLINE __m512i zmm_lut_decode32_half(__m512i s) {
  __m512 f0, f1;
  zmm_lut_decode32(s, f0, f1);
  return zmm_halves_of(f0, f1);
}

// Calls f(std::integral_constant<int, I>) for I = 0 .. N - 1 in order, so
// that array indices in f are constants and its arrays can stay in registers.
template <int N, int I = 0, class F>
WZR_ZMM_INLINE void zmm_each(F&& f) {
  if constexpr (I < N) {
    f(std::integral_constant<int, I>{});
    zmm_each<N, I + 1>(f);
  }
}

// Chunk vectors of a group: C[c][h] lane i = chunk c of tile lane 16h + i,
// zero-extended to 32 bits.
template <int R>
WZR_ZMM_INLINE void zmm_group_chunks(const uint16_t* buf, __m512i C[4][2]) {
  if constexpr (R == 1) {
    // Lane l is the 32-bit word pair 2l, 2l + 1; chunk c is its byte c.
    for (int h = 0; h < 2; ++h) {
      const __m512i d = _mm512_loadu_si512(buf + 32 * h);
      for (int c = 0; c < 4; ++c)
        C[c][h] = _mm512_and_si512(_mm512_srli_epi32(d, 8 * c), _mm512_set1_epi32(0xFF));
    }
  } else if constexpr (R == 2) {
    // Chunk c of lane l is word 4l + c: one two-table word permutation per
    // 16 lanes, odd words zeroed.
    for (int h = 0; h < 2; ++h) {
      const __m512i z0 = _mm512_loadu_si512(buf + 64 * h);
      const __m512i z1 = _mm512_loadu_si512(buf + 64 * h + 32);
      for (int c = 0; c < 4; ++c) {
        const __m512i idx = _mm512_add_epi32(
            _mm512_set1_epi32(c),
            _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60));
        C[c][h] = _mm512_maskz_permutex2var_epi16(0x55555555u, z0, idx, z1);
      }
    }
  } else if constexpr (R == 4) {
    // Chunk c of lane l is 32-bit word 4l + c; 8 lanes per two tables.
    for (int h = 0; h < 2; ++h) {
      const uint16_t* b = buf + 128 * h;
      const __m512i y0 = _mm512_loadu_si512(b), y1 = _mm512_loadu_si512(b + 32);
      const __m512i y2 = _mm512_loadu_si512(b + 64), y3 = _mm512_loadu_si512(b + 96);
      for (int c = 0; c < 4; ++c) {
        const __m512i idx = _mm512_add_epi32(
            _mm512_set1_epi32(c),
            _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28));
        C[c][h] = _mm512_mask_blend_epi32(0xFF00, _mm512_permutex2var_epi32(y0, idx, y1),
                                          _mm512_permutex2var_epi32(y2, idx, y3));
      }
    }
  } else {
    // R == 3: lane l's six 16-bit words are the three 32-bit words 3l,
    // 3l + 1, 3l + 2 of the group (d0, d1, d2), and chunk c is bits
    // 24c .. 24c + 23 of d2:d1:d0.  The 48 32-bit words of a lane half lie in
    // three vectors a0, a1, a2, with d_w of lane i at position 3i + w.  A
    // first two-table permutation takes d_w from a0:a1 wherever 3i + w < 32;
    // a second keeps those lanes and fills the others from a2.  The chunks
    // then need only shifts: c0 = d0, c1 = d0 >> 24 | d1 << 8,
    // c2 = d1 >> 16 | d2 << 16, c3 = d2 >> 8, each cut to 24 bits.
    const __m512i m24 = _mm512_set1_epi32(0xFFFFFF);
    for (int h = 0; h < 2; ++h) {
      const uint16_t* b = buf + 96 * h;
      const __m512i a0 = _mm512_loadu_si512(b), a1 = _mm512_loadu_si512(b + 32);
      const __m512i a2 = _mm512_loadu_si512(b + 64);
      // first[w] lane i = 3i + w (mod 32: those lanes are replaced anyway);
      // second[w] lane i = i (keep) or 3i + w - 16 (a2's element 3i + w - 32).
      const __m512i first[3] = {
          _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 1, 4, 7, 10, 13),
          _mm512_setr_epi32(1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 2, 5, 8, 11, 14),
          _mm512_setr_epi32(2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 0, 3, 6, 9, 12, 15)};
      const __m512i second[3] = {
          _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29),
          _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30),
          _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31)};
      __m512i d[3];
      for (int w = 0; w < 3; ++w)
        d[w] =
            _mm512_permutex2var_epi32(_mm512_permutex2var_epi32(a0, first[w], a1), second[w], a2);
      // (x | y) & m24 in one three-input operation (truth table 0xA8).
      C[0][h] = _mm512_and_si512(d[0], m24);
      C[1][h] = _mm512_ternarylogic_epi32(_mm512_srli_epi32(d[0], 24), _mm512_slli_epi32(d[1], 8),
                                          m24, 0xA8);
      C[2][h] = _mm512_ternarylogic_epi32(_mm512_srli_epi32(d[1], 16), _mm512_slli_epi32(d[2], 16),
                                          m24, 0xA8);
      C[3][h] = _mm512_srli_epi32(d[2], 8);
    }
  }
}

// Windows of one slot, per lane half h: lo[h] = ext mod 2^32 and (R >= 3)
// hi[h] = ext >> 16 = the chunk, with ext = chunk << 16 | cont.
template <int R>
WZR_ZMM_INLINE void zmm_slot_windows(const __m512i C[2], __m512i lo[2], __m512i hi[2]) {
  // Next lane's chunk (lane 31 continues into lane 0), and the one after.
  const __m512i n1[2] = {_mm512_alignr_epi32(C[1], C[0], 1), _mm512_alignr_epi32(C[0], C[1], 1)};
  for (int h = 0; h < 2; ++h) {
    __m512i cont;
    if constexpr (R == 1) {
      const __m512i n2 =
          h == 0 ? _mm512_alignr_epi32(C[1], C[0], 2) : _mm512_alignr_epi32(C[0], C[1], 2);
      cont = _mm512_or_si512(_mm512_slli_epi32(n1[h], 8), n2);
    } else if constexpr (R == 2) {
      cont = n1[h];
    } else if constexpr (R == 3) {
      cont = _mm512_srli_epi32(n1[h], 8);
    } else {
      cont = _mm512_srli_epi32(n1[h], 16);
    }
    lo[h] = _mm512_or_si512(_mm512_slli_epi32(C[h], 16), cont);
    hi[h] = C[h];
  }
}

// State J of the 16 tile lanes of one window half (lo, hi of zmm_slot_windows
// for one h): s_J = bits [o, o + 16) of ext with o = R (8 - J), taken from
// the low window when they lie in it and from the chunk otherwise.
// zmm_state_low leaves it in bits 0..15 of each 32-bit lane, zmm_state_high
// in bits 16..31; the other half of the lane holds leftover window bits.
template <int R, int J>
struct ZmmStateAt {
  static constexpr int o = R * (8 - J);
  static constexpr bool use_lo = o + 16 <= 32;
  static constexpr int sh = use_lo ? o : o - 16;
  static_assert(sh <= 16, "a state never starts above bit 16 of its window");
};

template <int R, int J>
WZR_ZMM_INLINE __m512i zmm_state_low(__m512i lo, __m512i hi) {
  using S = ZmmStateAt<R, J>;
  return _mm512_srli_epi32(S::use_lo ? lo : hi, S::sh);
}

template <int R, int J>
WZR_ZMM_INLINE __m512i zmm_state_high(__m512i lo, __m512i hi) {
  using S = ZmmStateAt<R, J>;
  return _mm512_slli_epi32(S::use_lo ? lo : hi, 16 - S::sh);
}

// Low half of each 32-bit lane from `low`, high half from `high` (truth
// table 0xE4).
WZR_ZMM_INLINE __m512i zmm_join16(__m512i low, __m512i high) {
  return _mm512_ternarylogic_epi32(low, high, _mm512_set1_epi32(0xFFFF), 0xE4);
}

// The 32 states of index J of a slot in paired order (Note [Paired lane
// order]).
template <int R, int J>
WZR_ZMM_INLINE __m512i zmm_states(const __m512i lo[2], const __m512i hi[2]) {
  return zmm_join16(zmm_state_low<R, J>(lo[0], hi[0]), zmm_state_high<R, J>(lo[1], hi[1]));
}

#if defined(__AVX512VBMI2__)
// Note [Paired windows]
// With the concatenating shifts of VBMI2 a state costs one instruction
// instead of three.  Per slot the two 32-bit windows (lo, and the chunk hi
// for R >= 3) are split once into paired 16-bit vectors (Note [Paired lane
// order]): P[w][0] holds the low and P[w][1] the high 16 bits of window w of
// tile lanes i (16-bit lane 2i) and 16 + i (lane 2i + 1).  State J of all 32
// lanes is then lower16((P[w][1] : P[w][0]) >> sh) with the window w and
// shift sh of ZmmStateAt, one VPSHRDW (none when sh is 0 or 16).  For R = 2
// the low window is chunk << 16 | next chunk, so P[0][1] is the paired chunk
// vector itself and P[0][0] the same vector advanced by one tile lane (lane
// 15 takes lanes 16 and 0: the halves of lane 0 swapped by a rotate).
template <int R>
struct ZmmSlotStates {
  __m512i P[2][2];  // [window: 0 lo, 1 hi][0 low, 1 high 16 bits]

  WZR_ZMM_INLINE explicit ZmmSlotStates(const __m512i C[2]) {
    if constexpr (R == 2) {
      const __m512i cp = zmm_join16(C[0], _mm512_slli_epi32(C[1], 16));
      P[0][1] = cp;
      P[0][0] = _mm512_alignr_epi32(_mm512_rol_epi32(cp, 16), cp, 1);
      P[1][0] = P[1][1] = cp;  // unused: every R = 2 state lies in lo
    } else {
      __m512i lo[2], hi[2];
      zmm_slot_windows<R>(C, lo, hi);
      const __m512i* win[2] = {lo, hi};
      for (int w = 0; w < 2; ++w) {
        P[w][0] = zmm_join16(win[w][0], _mm512_slli_epi32(win[w][1], 16));
        P[w][1] = zmm_join16(_mm512_srli_epi32(win[w][0], 16), win[w][1]);
      }
    }
  }

  template <int J>
  WZR_ZMM_INLINE __m512i get() const {
    using S = ZmmStateAt<R, J>;
    const __m512i(&p)[2] = P[S::use_lo ? 0 : 1];
    if constexpr (S::sh == 0) return p[0];
    else if constexpr (S::sh == 16) return p[1];
    else return _mm512_shrdi_epi16(p[0], p[1], S::sh);
  }
};
#else
// The states of one slot from its two 32-bit windows (three instructions
// per state).
template <int R>
struct ZmmSlotStates {
  __m512i lo[2], hi[2];

  WZR_ZMM_INLINE explicit ZmmSlotStates(const __m512i C[2]) { zmm_slot_windows<R>(C, lo, hi); }

  template <int J>
  WZR_ZMM_INLINE __m512i get() const {
    return zmm_states<R, J>(lo, hi);
  }
};
#endif

// States J0 and J1 of tile lanes 16h + i, i = 0..15: 32-bit lane i holds
// s_J0 in its low and s_J1 in its high half (decompress order, Note
// [Decompress rows]).
template <int R, int J0, int J1>
WZR_ZMM_INLINE __m512i zmm_state_pair(__m512i lo, __m512i hi) {
  using S0 = ZmmStateAt<R, J0>;
  using S1 = ZmmStateAt<R, J1>;
#if defined(__AVX512VBMI2__)
  // Both states from one window w: with each 16-bit half of w copied into
  // both halves of its lane (dl, dh), one variable concatenating shift cuts
  // s_J0 from the low and s_J1 from the high half (counts are taken mod 16,
  // so a window offset of 16 uses the left shift, of 0 the right shift).
  // The copies are shared by the four pairs of a window.
  if constexpr (S0::use_lo == S1::use_lo) {
    const __m512i w = S0::use_lo ? lo : hi;
    const __m512i dl = zmm_join16(w, _mm512_slli_epi32(w, 16));
    const __m512i dh = zmm_join16(_mm512_srli_epi32(w, 16), w);
    if constexpr (S0::sh < 16 && S1::sh < 16)
      return _mm512_shrdv_epi16(dl, dh, _mm512_set1_epi32(S0::sh | (S1::sh << 16)));
    else
      return _mm512_shldv_epi16(dh, dl, _mm512_set1_epi32((16 - S0::sh) | ((16 - S1::sh) << 16)));
  }
#endif
  (void)sizeof(S0);
  (void)sizeof(S1);
  return zmm_join16(zmm_state_low<R, J0>(lo, hi), zmm_state_high<R, J1>(lo, hi));
}

// States of one slot in natural order (Note [Natural lane order]): get<J>(h)
// gives state J of tile lanes 16h + i in 32-bit lane i, zero-extended.
template <int R>
struct ZmmSlotStatesNatural {
  __m512i lo[2], hi[2];

  WZR_ZMM_INLINE explicit ZmmSlotStatesNatural(const __m512i C[2]) {
    zmm_slot_windows<R>(C, lo, hi);
  }

  template <int J>
  WZR_ZMM_INLINE __m512i get(int h) const {
    using S = ZmmStateAt<R, J>;
    const __m512i v = zmm_state_low<R, J>(lo[h], hi[h]);
    // Bits above the state are zero when the state ends at the window's top.
    if constexpr (S::sh == 16) return v;
    else return _mm512_and_si512(v, _mm512_set1_epi32(0xFFFF));
  }
};

// Decodes the 8 x 32 states of one slot, calling f(J, f0, f1) for J = 0..7,
// in the lane order of D (Note [Paired lane order], Note [Natural lane
// order]).
template <class D, int R, bool kArith, class F>
WZR_ZMM_INLINE void zmm_decode_slot(const __m512i C[2], F&& f) {
  if constexpr (D::kPairedLanes) {
    const ZmmSlotStates<R> st(C);
    zmm_each<8>([&](auto J) {
      __m512 f0, f1;
      D::decode32(st.template get<decltype(J)::value>(), kArith, f0, f1);
      f(J, f0, f1);
    });
  } else {
    const ZmmSlotStatesNatural<R> st(C);
    zmm_each<8>([&](auto J) {
      constexpr int j = decltype(J)::value;
      f(J, D::decode16(st.template get<j>(0), kArith), D::decode16(st.template get<j>(1), kArith));
    });
  }
}

// Reduces one row block's partial sums acc[submi][half][n][16] (paired
// order) into the 32 outputs yp[0..31]: row 16 submi + 8 half + g takes tile
// lanes 4g .. 4g + 3 as (a0 + a1) + (a2 + a3).
template <bool kPaired>
inline void zmm_block_epilogue(const float (*acc)[2][2][16], float* yp, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi)
    for (int half = 0; half < 2; ++half)
      for (int g = 0; g < 8; ++g) {
        float a[4];
        for (int q = 0; q < 4; ++q) {
          const int T = 4 * g + q;
          a[q] = acc[submi][half][zmm_acc_vec<kPaired>(T)][zmm_acc_lane_of<kPaired>(T)];
        }
        const float v = (a[0] + a[1]) + (a[2] + a[3]);
        const float t = v * wscale;
        float& out = yp[16 * submi + 8 * half + g];
        out = accum ? out + t : t;
      }
}

// Input patterns of one k-tile: xp[n] for states with tile column offsets
// base = 0, 1, 8, 9; lane v holds x[base + 2 (T mod 4)] for the tile lane T
// of lane v, i.e. base + (0, 0, 2, 2, 4, 4, 6, 6) repeated in paired order
// and base + (0, 2, 4, 6) repeated in natural order.  The kernels keep one
// period of each pattern (Note [Arranged input] in wzr_trellis_cpu.h) and
// widen it by a broadcast from memory, a pure load, instead of permuting x
// on the shuffle port in every row block.  kArranged<kPaired>: floats per
// input value (the four periods of a k-tile, 8 or 4 floats each).
template <bool kPaired>
constexpr int kArranged = kPaired ? 2 : 1;

// Arranges B rows of k values (row stride k) into xa: k-tile t of row b
// becomes the 16 kArranged floats at xa + kArranged (b k + 16 t), the periods
// of xp[0..3] one after another.
template <bool kPaired>
void zmm_arrange_input(const float* x, int64_t B, int64_t k, float* xa) {
  // Period of pattern n starts at column base_n = 0, 1, 8, 9.
  const __m512i lo = kPaired
                         ? _mm512_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6, 1, 1, 3, 3, 5, 5, 7, 7)
                         : _mm512_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(8));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < k; c += 16) {
      const __m512 v = _mm512_loadu_ps(x + b * k + c);
      float* dst = xa + kArranged<kPaired> * (b * k + c);
      _mm512_storeu_ps(dst, _mm512_permutexvar_ps(lo, v));
      if constexpr (kPaired) _mm512_storeu_ps(dst + 16, _mm512_permutexvar_ps(hi, v));
    }
}

// The four input patterns of the arranged k-tile at xt.
template <bool kPaired>
WZR_ZMM_INLINE void zmm_xload(const float* xt, __m512 xp[4]) {
  for (int n = 0; n < 4; ++n) {
    // 256 bits broadcast as four doubles: the same load, in AVX-512F alone.
    if constexpr (kPaired)
      xp[n] = _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(xt + 8 * n))));
    else xp[n] = _mm512_broadcast_f32x4(_mm_loadu_ps(xt + 4 * n));
  }
}

// State J feeds chain (J >> 1) & 1 (0: rows l / 4, 1: rows l / 4 + 8) with
// input pattern (J & 1) + 2 (J >> 2); in J order each chain sees its four
// products in the order of Note [AVX2 summation order]: w0, w1, w4, w5 for
// chain 0 and w2, w3, w6, w7 for chain 1, against columns c, c + 1, c + 8,
// c + 9.
template <int J>
constexpr int kChainOf = (J >> 1) & 1;
template <int J>
constexpr int kXpOf = (J & 1) + 2 * (J >> 2);

// Note [Decompress rows]
// Tile lane T's states land at tile row T / 4 (+ 8 for s2, s3, s6, s7) and
// columns 2 (T % 4) + (j % 2) (+ 8 for s4..s7).  So the 16-byte piece of
// tile row 4h + q at columns 0..7 is the pairs (s0, s1) of tile lanes
// 16h + 4q .. 16h + 4q + 3, and columns 8..15 the pairs (s4, s5); rows
// 8 + 4h + q take (s2, s3) and (s6, s7).  Decompress therefore builds its
// state vectors as pairs (zmm_state_pair) instead of in paired order: after
// the lane-for-lane decode to halves, 128-bit lane q of the (s0, s1) vector
// of lane half h is exactly that row piece.  The two tiles of a group row
// (subki 0 and 1) are decoded together, so each matrix row gets its 32
// group columns (64 bytes, one cache line when W is 64-byte aligned) in one
// store, and two neighbouring groups are decoded side by side, so that each
// row gets 128 consecutive bytes in two stores (Note [Streaming decompress]).

// Rows q = 0..3, each 32 halves: 128-bit lane q of l0, r0 (columns 0..7,
// 8..15 of the left tile) then of l1, r1 (the right tile).
WZR_ZMM_INLINE void zmm_assemble_rows(__m512i l0, __m512i r0, __m512i l1, __m512i r1,
                                      __m512i row[4]) {
  // t0 = rows 0, 1 of the left tile, t1 of the right, t2, t3 rows 2, 3.
  const __m512i rows01 = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i rows23 = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  const __m512i t0 = _mm512_permutex2var_epi64(l0, rows01, r0);
  const __m512i t1 = _mm512_permutex2var_epi64(l1, rows01, r1);
  const __m512i t2 = _mm512_permutex2var_epi64(l0, rows23, r0);
  const __m512i t3 = _mm512_permutex2var_epi64(l1, rows23, r1);
  row[0] = _mm512_shuffle_i64x2(t0, t1, 0x44);
  row[1] = _mm512_shuffle_i64x2(t0, t1, 0xEE);
  row[2] = _mm512_shuffle_i64x2(t2, t3, 0x44);
  row[3] = _mm512_shuffle_i64x2(t2, t3, 0xEE);
}

// Tile rows 4h + q (J = 0) or 8 + 4h + q (J = 2), q = 0..3, of both tiles
// of a group row, from the windows lo[subki][h], hi[subki][h]: the left
// columns take the pair (J, J + 1), the right columns (J + 4, J + 5).
template <class D, int R, bool kArith, int J>
WZR_ZMM_INLINE void zmm_decompress_rows(const __m512i lo[2][2], const __m512i hi[2][2], int h,
                                        __m512i row[4]) {
  const auto dec = [&](auto pair, int subki) {
    constexpr int J0 = decltype(pair)::value;
    return D::decode32_half(zmm_state_pair<R, J0, J0 + 1>(lo[subki][h], hi[subki][h]), kArith);
  };
  using Left = std::integral_constant<int, J>;
  using Right = std::integral_constant<int, J + 4>;
  zmm_assemble_rows(dec(Left{}, 0), dec(Right{}, 0), dec(Left{}, 1), dec(Right{}, 1), row);
}

// Stores the rows of two neighbouring groups: row q of group 0 (a) and of
// group 1 (b) at dst + q k and dst + q k + 32.  With kStream by
// non-temporal stores (dst 64-byte aligned, Note [Streaming decompress]).
template <bool kStream>
WZR_ZMM_INLINE void zmm_store_row_pairs(const __m512i a[4], const __m512i b[4], uint16_t* dst,
                                        int64_t k) {
  for (int q = 0; q < 4; ++q) {
    uint16_t* d = dst + q * k;
    if constexpr (kStream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(d), a[q]);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(d + 32), b[q]);
    } else {
      _mm512_storeu_si512(d, a[q]);
      _mm512_storeu_si512(d + 32, b[q]);
    }
  }
}

// Note [Decompress to bfloat16]
// Every decoded weight is a normal binary16 value or zero: the two halves of
// a state's code word are multiples of 2^-13, so their sum, if not zero, is
// at least 2^-13 in magnitude, above the smallest normal half, and below 4.
// So the rounding of normal halves (zmm_bf16_of_normal_halves, the bits of
// the half widened to float and rounded to bfloat16) serves every lane but
// the zeros, which stay the zeros of their sign.
WZR_ZMM_INLINE __m512i zmm_bf16_of_weights(__m512i h) {
  const __m512i mag = _mm512_and_si512(h, _mm512_set1_epi16(0x7FFF));
  return _mm512_mask_mov_epi16(zmm_bf16_of_normal_halves(h), _mm512_testn_epi16_mask(mag, mag), h);
}

// The 512-bit kernels with decode policy D (see the top of this file).
template <class D>
struct ZmmImpl {
  static constexpr bool kDecodeVariants = true;
  static constexpr int kArrangedPerValue = kArranged<D::kPairedLanes>;
  static constexpr bool kStraightDecompress = true;
  static constexpr int64_t kTileFloats = 16 * kArrangedPerValue;

  static void arrange_input(const float* x, int64_t B, int64_t k, float* xa) {
    zmm_arrange_input<D::kPairedLanes>(x, B, k, xa);
  }

  // Decompress writes every weight once, so it visits the groups in memory
  // order rather than in walk order (Note [Group walk order]).
  //
  // Note [Streaming decompress]
  // A whole matrix of halves is far larger than the caches, and writing it
  // with ordinary stores first reads every line it writes (and evicts the
  // packed words and the caller's data).  When the output is larger than
  // kStreamBytes and 64-byte aligned (then every row store below is one
  // whole aligned cache line, since k is a multiple of 32), the rows are
  // written with non-temporal stores, fenced at the end.  Small outputs,
  // such as the cached slices of the decode-GEMM path, keep ordinary stores:
  // their reader wants them in cache.  The order of the stores matters as
  // much as their kind: measured on one core (4096 x 4096 halves), streaming
  // stores sweeping 32 rows one 64-byte line at a time reach only ~6.7 G
  // halves/s, two consecutive lines per row ~11.5-12, as much as a purely
  // sequential sweep (storefill/stream); ordinary stores ~3-4.5.  So two
  // neighbouring groups (k is a multiple of 64, so groups come in pairs) are
  // decoded together and each row gets 128 consecutive bytes.  With one line
  // per row the store pattern held the FP16 tier's decompress to ~6-7 G
  // weights/s although its decode alone (cache-resident output) runs at ~10.5.
  static constexpr int64_t kStreamBytes = int64_t(4) << 20;

  template <int R, bool kArith>
  static void decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
    if (m * k * 2 >= kStreamBytes && reinterpret_cast<uintptr_t>(W) % 64 == 0) {
      decompress_with<R, kArith, true>(packed, W, m, k);
      _mm_sfence();
    } else {
      decompress_with<R, kArith, false>(packed, W, m, k);
    }
  }

  template <int R, bool kArith, bool kStream>
  static void decompress_with(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
    decode_rows<R, kArith>(packed, m, k,
                           [&](const __m512i a[4], const __m512i b[4], int64_t row, int64_t col) {
                             zmm_store_row_pairs<kStream>(a, b, W + row * k + col, k);
                           });
  }

  // The weights as floats, row r at dst + r * ldd.
  template <int R, bool kArith>
  static void decompress_f32(const uint16_t* packed, float* dst, int64_t m, int64_t k,
                             int64_t ldd) {
    decode_rows<R, kArith>(
        packed, m, k, [&](const __m512i a[4], const __m512i b[4], int64_t row, int64_t col) {
          for (int q = 0; q < 4; ++q) {
            float* d = dst + (row + q) * ldd + col;
            _mm512_storeu_ps(d, _mm512_cvtph_ps(_mm512_castsi512_si256(a[q])));
            _mm512_storeu_ps(d + 16, _mm512_cvtph_ps(_mm512_extracti64x4_epi64(a[q], 1)));
            _mm512_storeu_ps(d + 32, _mm512_cvtph_ps(_mm512_castsi512_si256(b[q])));
            _mm512_storeu_ps(d + 48, _mm512_cvtph_ps(_mm512_extracti64x4_epi64(b[q], 1)));
          }
        });
  }

  // The weights as bfloat16 (Note [Decompress to bfloat16]), row r at
  // dst + r * ldd.
  template <int R, bool kArith>
  static void decompress_bf16(const uint16_t* packed, uint16_t* dst, int64_t m, int64_t k,
                              int64_t ldd) {
    decode_rows<R, kArith>(packed, m, k,
                           [&](const __m512i a[4], const __m512i b[4], int64_t row, int64_t col) {
                             __m512i ab[4], bb[4];
                             for (int q = 0; q < 4; ++q) {
                               ab[q] = zmm_bf16_of_weights(a[q]);
                               bb[q] = zmm_bf16_of_weights(b[q]);
                             }
                             zmm_store_row_pairs<false>(ab, bb, dst + row * ldd + col, ldd);
                           });
  }

  // Decodes the matrix in memory order, handing each pair of neighbouring
  // groups' rows to store(a, b, row, col): rows row .. row + 3, columns
  // col .. col + 31 in a[q] and col + 32 .. col + 63 in b[q], as binary16
  // patterns.
  template <int R, bool kArith, class Store>
  static void decode_rows(const uint16_t* packed, int64_t m, int64_t k, const Store& store) {
    const Geom g = Geom::make(m, k, R);
    for (int64_t p = 0; p < m / 32; ++p) {
      const uint16_t* base = packed + p * g.weight_row_step;
      for (int64_t Q = 0; Q < k / 32; Q += 2) {
        __m512i C[2][4][2];  // [group Q, Q + 1][slot][h]
        zmm_group_chunks<R>(base + Q * g.weight_step, C[0]);
        zmm_group_chunks<R>(base + (Q + 1) * g.weight_step, C[1]);
        zmm_each<2>([&](auto submi) {
          __m512i lo[2][2][2], hi[2][2][2];  // [group][subki][h]
          for (int e = 0; e < 2; ++e) {
            zmm_slot_windows<R>(C[e][submi], lo[e][0], hi[e][0]);
            zmm_slot_windows<R>(C[e][submi + 2], lo[e][1], hi[e][1]);
          }
          const int64_t row0 = 32 * p + 16 * submi;
          for (int h = 0; h < 2; ++h) {
            zmm_each<2>([&](auto jj) {
              constexpr int J = 2 * decltype(jj)::value;
              __m512i a[4], b[4];
              zmm_decompress_rows<D, R, kArith, J>(lo[0], hi[0], h, a);
              zmm_decompress_rows<D, R, kArith, J>(lo[1], hi[1], h, b);
              store(a, b, row0 + 4 * J + 4 * h, 32 * Q);
            });
          }
        });
      }
    }
  }

  template <int R, bool kArith>
  static void matvec(const uint16_t* packed, const float* x, float* y, int64_t k, float wscale,
                     bool accum, int64_t blk_begin, int64_t blk_end) {
    const Geom g = Geom::make(0, k, R);
    alignas(64) float accbuf[2][2][2][16];
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      // acc[submi][chain][n]: kept in registers for the whole block.
      __m512 acc[2][2][2];
      for (int i = 0; i < 8; ++i) (&acc[0][0][0])[i] = _mm512_setzero_ps();
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        __m512i C[4][2];
        zmm_group_chunks<R>(grp, C);
        zmm_each<2>([&](auto subki) {
          __m512 xp[4];
          zmm_xload<D::kPairedLanes>(x + kTileFloats * (2 * Q + subki), xp);
          zmm_each<2>([&](auto submi) {
            __m512(&a)[2][2] = acc[submi];
            zmm_decode_slot<D, R, kArith>(C[submi + 2 * subki], [&](auto J, __m512 f0, __m512 f1) {
              constexpr int ch = kChainOf<decltype(J)::value>;
              constexpr int xi = kXpOf<decltype(J)::value>;
              a[ch][0] = _mm512_fmadd_ps(f0, xp[xi], a[ch][0]);
              a[ch][1] = _mm512_fmadd_ps(f1, xp[xi], a[ch][1]);
            });
          });
        });
      });
      for (int i = 0; i < 8; ++i) _mm512_store_ps(&accbuf[0][0][0][0] + 16 * i, (&acc[0][0][0])[i]);
      zmm_block_epilogue<D::kPairedLanes>(accbuf, y + 32 * p, wscale, accum);
    }
  }

  template <int R, bool kArith>
  static void matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                     int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
    const Geom g = Geom::make(m, k, R);
    // accbuf[b][submi][chain][n][16].
    alignas(64) float accbuf[8][2][2][2][16];
    const int64_t xrow = kArrangedPerValue * k;  // arranged floats per input row
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      for (int64_t b = 0; b < B; ++b)
        for (int i = 0; i < 8; ++i)
          _mm512_store_ps(&accbuf[b][0][0][0][0] + 16 * i, _mm512_setzero_ps());
      for_each_group(g, packed, p, [&](const uint16_t* grp, int64_t Q) {
        __m512i C[4][2];
        zmm_group_chunks<R>(grp, C);
        zmm_each<2>([&](auto subki) {
          const float* xt = x + kTileFloats * (2 * Q + subki);
          zmm_each<2>([&](auto submi) {
            __m512 wv[8][2];
            zmm_decode_slot<D, R, kArith>(C[submi + 2 * subki], [&](auto J, __m512 f0, __m512 f1) {
              wv[J][0] = f0;
              wv[J][1] = f1;
            });
            for (int64_t b = 0; b < B; ++b) {
              float(*ab)[2][16] = accbuf[b][submi];
              __m512 a[2][2] = {{_mm512_load_ps(ab[0][0]), _mm512_load_ps(ab[0][1])},
                                {_mm512_load_ps(ab[1][0]), _mm512_load_ps(ab[1][1])}};
              __m512 xp[4];
              zmm_xload<D::kPairedLanes>(xt + b * xrow, xp);
              zmm_each<8>([&](auto J) {
                constexpr int ch = kChainOf<decltype(J)::value>;
                const __m512 xv = xp[kXpOf<decltype(J)::value>];
                a[ch][0] = _mm512_fmadd_ps(wv[J][0], xv, a[ch][0]);
                a[ch][1] = _mm512_fmadd_ps(wv[J][1], xv, a[ch][1]);
              });
              for (int ch = 0; ch < 2; ++ch)
                for (int n = 0; n < 2; ++n) _mm512_store_ps(ab[ch][n], a[ch][n]);
            }
          });
        });
      });
      for (int64_t b = 0; b < B; ++b)
        zmm_block_epilogue<D::kPairedLanes>(accbuf[b], y + b * m + 32 * p, wscale, accum);
    }
  }
};

// Probe helpers.  The decode runs the kernels' decode: D::decode32 on 32
// states at a time (a last group of 16 goes in the lower half, and the
// decode of the upper half is discarded; any 16-bit state is a valid table
// index), or D::decode16 on 16.
template <class D>
void zmm_probe_decode(const uint32_t* s, int64_t n, bool arith, float* out) {
  if constexpr (!D::kPairedLanes) {
    for (int64_t i = 0; i + 16 <= n; i += 16)
      _mm512_storeu_ps(out + i, D::decode16(_mm512_loadu_si512(s + i), arith));
    return;
  } else {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m512i s16 = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_loadu_si512(s + i))),
          _mm512_cvtepi32_epi16(_mm512_loadu_si512(s + i + 16)), 1);
      __m512 f0, f1;
      D::decode32(s16, arith, f0, f1);
      _mm512_storeu_ps(out + i, f0);
      _mm512_storeu_ps(out + i + 16, f1);
    }
    if (i + 16 <= n) {
      __m512 f0, f1;
      D::decode32(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_loadu_si512(s + i))), arith,
                  f0, f1);
      _mm512_storeu_ps(out + i, f0);
    }
  }
}

// The kernels' own expansion (chunks, windows, states in the lane order of
// D) written out as states[slot][j][lane].
template <class D, int R>
void zmm_expand_group(const uint16_t* buf, uint32_t* states) {
  __m512i C[4][2];
  zmm_group_chunks<R>(buf, C);
  for (int slot = 0; slot < 4; ++slot) {
    if constexpr (D::kPairedLanes) {
      const ZmmSlotStates<R> st(C[slot]);
      zmm_each<8>([&](auto J) {
        alignas(64) uint16_t s[32];
        _mm512_store_si512(s, st.template get<decltype(J)::value>());
        for (int i = 0; i < 32; ++i) states[(slot * 8 + J) * 32 + (i >> 1) + 16 * (i & 1)] = s[i];
      });
    } else {
      const ZmmSlotStatesNatural<R> st(C[slot]);
      zmm_each<8>([&](auto J) {
        for (int h = 0; h < 2; ++h)
          _mm512_storeu_si512(states + (slot * 8 + J) * 32 + 16 * h,
                              st.template get<decltype(J)::value>(h));
      });
    }
  }
}

template <class D>
void zmm_probe_expand(const uint16_t* buf, int R, uint32_t* states) {
  with_bits(R, [&](auto r) { zmm_expand_group<D, decltype(r)::value>(buf, states); });
}

// The records of the 512-bit tier with decode policy D, for its accessors.
template <class D>
struct ZmmRecords {
  static constexpr Kernels kernels = kernels_of<ZmmImpl<D>>();
  static constexpr TierProbes probes = {zmm_probe_decode<D>, zmm_probe_expand<D>,
                                        D::kFollowsRoundingMode, true};
};

}  // namespace
}  // namespace wzr_cpu
