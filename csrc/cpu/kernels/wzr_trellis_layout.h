// Packed trellis layout: group geometry, lane chunks and state expansion.
//
// A 32 x 32 group (2 x 2 tiles of 16 x 16) is 64*R consecutive 16-bit
// words.  Lane l (0..31) owns words [2R*l, 2R*l + 2R); read little-endian
// they form a 32R-bit value holding four 8R-bit chunks, chunk c belonging to
// the tile in slot c.  A tile's stream is its 32 chunks (lane order, MSB
// first), circular; state t = 8l + j is the 16-bit window at stream bit R*t.
// All helpers are generic over R (1..4) and expanded inline into the kernels;
// they live in the per-capability namespace (Note [Instruction-set isolation]
// in wzr_trellis_cpu.h).
#pragma once

#include <cstdint>
#include <type_traits>

#include "wzr_trellis_cpu.h"

namespace wzr_cpu {
inline namespace WZR_CPU_CAPABILITY {

// Constants of the arithmetic decode of the AVX2 and AVX-512 tiers (Note
// [Arithmetic decode] in x86/wzr_trellis_cpu_avx2.cpp), from the value
// code's: both halves of the code word share one mask and one XOR.
constexpr uint32_t kHalfMask = kCodeMask >> 16;
constexpr uint32_t kHalfXor = kCodeXor >> 16;
static_assert(kHalfMask == (kCodeMask & 0xFFFFu) && kHalfXor == (kCodeXor & 0xFFFFu),
              "both halves of the code word are masked and flipped alike");
// The mask keeps the sign and bits 0..11 and clears bits 12..14, which the
// XOR then sets to the known exponent bits; the XOR leaves the sign alone.
static_assert((kHalfMask & 0x7000u) == 0 && (kHalfXor & 0x8000u) == 0,
              "bits 12..14 of a half come from the XOR only, the sign from the state");
// After srai by 3 a half's bit b (b < 15) sits at bit 13 + b and its sign at
// bit 31 (copied into 28..30): keep the sign and the bits the mask keeps.
constexpr uint32_t kWidenKeep = ((kHalfMask & 0x8000u) << 16) | ((kHalfMask & 0x7FFFu) << 13);
// Float exponent rebias of a binary16 number: 127 - 15 = 112.
constexpr uint32_t kRebias = 112u << 23;
static_assert(((kHalfXor << 13) & kRebias) == 0,
              "the XOR bits and the rebias do not overlap, so XOR adds the rebias");
constexpr uint32_t kWidenFlip = (kHalfXor << 13) ^ kRebias;

// Calls f with std::integral_constant<int, R> for R = 1, 2, 3, and with the
// constant 4 for any other value: the dispatch of every tier's entry points.
template <class F>
inline void with_bits(int R, F&& f) {
  switch (R) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    default: return f(std::integral_constant<int, 4>{});
  }
}

// Calls f with std::true_type when the process-wide decode variant asks for
// the arithmetic decode (DECODE_AUTO or DECODE_ARITH) and std::false_type for
// the table decode.  Read once per kernel call, so a call never mixes the two.
template <class F>
inline void with_decode(F&& f) {
  if (g_decode_variant != DECODE_LUT) return f(std::true_type{});
  return f(std::false_type{});
}

// Slot of the tile at [submi][subki] inside a group (tiles column-major).
constexpr int kSlotMap[2][2] = {{0, 2}, {1, 3}};

// Per-call geometry.  Word strides: utb = words per tile, weight_step =
// words per group (one step of Q), weight_row_step = words per row block.
struct Geom {
  int64_t tileCountM;
  int64_t tileCountK;
  int64_t u16_per_tile;
  int64_t utb;
  int64_t weight_step;
  int64_t weight_row_step;
  int64_t k_per_block;  // group steps every warp makes over full 128-tile spans
  int64_t warp_rem;     // warps that make 2 extra group steps

  static Geom make(int64_t m, int64_t k, int R) {
    Geom g;
    g.tileCountM = m / 16;
    g.tileCountK = k / 16;
    g.u16_per_tile = 16 * int64_t(R);
    g.utb = g.u16_per_tile;
    g.weight_step = 4 * g.u16_per_tile;
    g.weight_row_step = (k / 32) * g.weight_step;
    g.k_per_block = 2 * (k / 2048);
    g.warp_rem = (g.tileCountK % 128) / 4;
    return g;
  }

  // Steps of warp w over the groups of one row block.
  int64_t warp_steps(int w) const { return k_per_block + (w < warp_rem ? 2 : 0); }
  // Group column visited by warp w at step ki.
  static int64_t group_col(int w, int64_t ki) { return 64 * (ki >> 1) + 2 * w + (ki & 1); }
};

// Note [Group walk order]
// The multiply kernels add each output row's products group by group, in
// the order for_each_group visits the groups of a row block: warp w = 0..31,
// and for each warp its steps ki, group column Q = group_col(w, ki).  Warp w
// takes the group pairs (2w, 2w + 1) of every 64-group span, and the warps
// with index below warp_rem one more pair from the partial span at the end.
// Float addition is not associative, so this order is part of every
// matvec/matmul result: every tier, every thread split (which divides row
// blocks, never groups) and the summation-order references of the tests
// follow it, and changing it would change result bits.  Decompress writes
// each weight once and may visit groups in any order.

// Calls f(words, Q) for every group of row block p in walk order, with
// words = the group's first packed word.
template <class F>
inline void for_each_group(const Geom& g, const uint16_t* packed, int64_t p, F&& f) {
  const uint16_t* base = packed + p * g.weight_row_step;
  for (int w = 0; w < 32; ++w) {
    const int64_t steps = g.warp_steps(w);
    for (int64_t ki = 0; ki < steps; ++ki) {
      const int64_t Q = Geom::group_col(w, ki);
      f(base + Q * g.weight_step, Q);
    }
  }
}

// Fills out[c] = chunk c (8R bits) of lane l of the group starting at buf.
template <int R>
inline void lane_chunks(const uint16_t* buf, int l, uint32_t out[4]) {
  const uint16_t* w = buf + 2 * R * l;
  if constexpr (R == 1) {
    const uint32_t v = uint32_t(w[0]) | (uint32_t(w[1]) << 16);
    for (int c = 0; c < 4; ++c) out[c] = (v >> (8 * c)) & 0xFFu;
  } else if constexpr (R == 2) {
    for (int c = 0; c < 4; ++c) out[c] = w[c];
  } else if constexpr (R == 3) {
    const uint64_t lo = uint64_t(w[0]) | (uint64_t(w[1]) << 16) | (uint64_t(w[2]) << 32);
    const uint64_t hi = uint64_t(w[3]) | (uint64_t(w[4]) << 16) | (uint64_t(w[5]) << 32);
    out[0] = uint32_t(lo & 0xFFFFFFu);
    out[1] = uint32_t((lo >> 24) & 0xFFFFFFu);
    out[2] = uint32_t(hi & 0xFFFFFFu);
    out[3] = uint32_t((hi >> 24) & 0xFFFFFFu);
  } else {
    for (int c = 0; c < 4; ++c) out[c] = uint32_t(w[2 * c]) | (uint32_t(w[2 * c + 1]) << 16);
  }
}

// The 16 stream bits that follow lane l's chunk in one slot (chunk holds the
// slot's 32 chunks); lane indices wrap modulo 32.
template <int R>
inline uint32_t lane_cont(const uint32_t* chunk, int l) {
  const uint32_t n1 = chunk[(l + 1) & 31];
  if constexpr (R == 1) return (n1 << 8) | chunk[(l + 2) & 31];
  else if constexpr (R == 2) return n1;
  else if constexpr (R == 3) return n1 >> 8;
  else return n1 >> 16;
}

// The eight states of a lane: s[j] = bits [R*(8-j), R*(8-j)+16) of
// ext = chunk << 16 | cont.
template <int R>
inline void lane_states(uint32_t chunk, uint32_t cont, uint16_t s[8]) {
  const uint64_t ext = (uint64_t(chunk) << 16) | cont;
  for (int j = 0; j < 8; ++j) s[j] = uint16_t((ext >> (R * (8 - j))) & 0xFFFFu);
}

// Expands one group into states[slot][j][lane] (zero-extended), stored
// transposed so that vector code can load 8 or 16 lanes of one j at once.
template <int R>
inline void unpack_group_states(const uint16_t* buf, uint32_t states[4][8][32]) {
  uint32_t chunks[4][32];
  for (int l = 0; l < 32; ++l) {
    uint32_t c4[4];
    lane_chunks<R>(buf, l, c4);
    for (int c = 0; c < 4; ++c) chunks[c][l] = c4[c];
  }
  for (int slot = 0; slot < 4; ++slot) {
    for (int l = 0; l < 32; ++l) {
      uint16_t s[8];
      lane_states<R>(chunks[slot][l], lane_cont<R>(chunks[slot], l), s);
      for (int j = 0; j < 8; ++j) states[slot][j][l] = s[j];
    }
  }
}

// ---------------------------------------------------------------------------
// Kernel records.
//
// A tier's Kernels record is built from its implementation type Impl, a
// stateless type with the kernel bodies as static templates:
//
//   static constexpr bool kDecodeVariants;  // false: Arith is always false
//   static constexpr int kArrangedPerValue;  // 0: x as given (Note [Arranged input])
//   static constexpr bool kStraightDecompress;  // false: no decompress_f32 / _bf16
//   static void arrange_input(const float* x, int64_t B, int64_t k, float* xa);
//                                            // only when kArrangedPerValue > 0
//   template <int R, bool Arith>
//   static void decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k);
//   template <int R, bool Arith>      // these two only when kStraightDecompress
//   static void decompress_f32(const uint16_t* packed, float* dst, int64_t m,
//                              int64_t k, int64_t ldd);
//   template <int R, bool Arith>
//   static void decompress_bf16(const uint16_t* packed, uint16_t* dst, int64_t m,
//                               int64_t k, int64_t ldd);
//   template <int R, bool Arith>
//   static void matvec(const uint16_t* packed, const float* x, float* y, int64_t k,
//                      float wscale, bool accum, int64_t blk_begin, int64_t blk_end);
//   template <int R, bool Arith>
//   static void matmul(const uint16_t* packed, const float* x, float* y, int64_t B,
//                      int64_t m, int64_t k, float wscale, bool accum,
//                      int64_t blk_begin, int64_t blk_end);
//
// KernelEntries<Impl> turns the run-time R (with_bits) and decode variant
// (with_decode) into those template arguments, and kernels_of<Impl>() fills
// the record field by field.  Impl lives in the tier's unnamed namespace, so
// every instance has internal linkage (Note [Instruction-set isolation]).

template <class Impl, class F>
inline void with_impl_decode(F&& f) {
  if constexpr (Impl::kDecodeVariants) with_decode(f);
  else f(std::false_type{});
}

template <class Impl>
struct KernelEntries {
  // f(r, arith): R and the decode variant as compile-time constants.
  template <class F>
  static void with_variant(int R, F&& f) {
    with_bits(R, [&](auto r) { with_impl_decode<Impl>([&](auto arith) { f(r, arith); }); });
  }
  static void decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
    with_variant(R, [&](auto r, auto a) {
      Impl::template decompress<decltype(r)::value, decltype(a)::value>(packed, W, m, k);
    });
  }
  static void decompress_f32(const uint16_t* packed, float* dst, int64_t m, int64_t k, int64_t ldd,
                             int R) {
    with_variant(R, [&](auto r, auto a) {
      Impl::template decompress_f32<decltype(r)::value, decltype(a)::value>(packed, dst, m, k, ldd);
    });
  }
  static void decompress_bf16(const uint16_t* packed, uint16_t* dst, int64_t m, int64_t k,
                              int64_t ldd, int R) {
    with_variant(R, [&](auto r, auto a) {
      Impl::template decompress_bf16<decltype(r)::value, decltype(a)::value>(packed, dst, m, k,
                                                                             ldd);
    });
  }
  static int64_t arranged_floats(int64_t B, int64_t k) { return B * k * Impl::kArrangedPerValue; }
  static void matvec(const uint16_t* packed, const float* x, float* y, int64_t /*m*/, int64_t k,
                     int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
    with_variant(R, [&](auto r, auto a) {
      Impl::template matvec<decltype(r)::value, decltype(a)::value>(packed, x, y, k, wscale, accum,
                                                                    blk_begin, blk_end);
    });
  }
  static void matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                     int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                     int64_t blk_end) {
    with_variant(R, [&](auto r, auto a) {
      Impl::template matmul<decltype(r)::value, decltype(a)::value>(packed, x, y, B, m, k, wscale,
                                                                    accum, blk_begin, blk_end);
    });
  }
};

template <class Impl>
constexpr Kernels kernels_of() {
  Kernels rec{};
  rec.decompress = &KernelEntries<Impl>::decompress;
  if constexpr (Impl::kStraightDecompress) {
    rec.decompress_f32 = &KernelEntries<Impl>::decompress_f32;
    rec.decompress_bf16 = &KernelEntries<Impl>::decompress_bf16;
  }
  if constexpr (Impl::kArrangedPerValue > 0) {
    rec.arranged_floats = &KernelEntries<Impl>::arranged_floats;
    rec.arrange_input = &Impl::arrange_input;
  }
  rec.matvec = &KernelEntries<Impl>::matvec;
  rec.matmul = &KernelEntries<Impl>::matmul;
  return rec;
}

}  // namespace WZR_CPU_CAPABILITY
}  // namespace wzr_cpu
