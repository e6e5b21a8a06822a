// Block-diagonal Hadamard transform of the x86 vector tiers, compiled once
// for each of them (Note [Per-tier compilation]): with 256-bit vectors for
// AVX2, with 512-bit vectors for the two AVX-512 tiers (FhtVec, chosen by
// the compilation's instruction set).  Everything but the accessor has
// internal linkage (Note [Instruction-set isolation] in wzr_trellis_cpu.h).
// The bits are the scalar tier's (Note [Transform bits] in wzr_fht_cpu.h).
//
// A block of bs >= L floats (L lanes per vector) is transformed in a few
// passes over memory, each holding K vectors in registers:
//   - the first pass loads K = min(kRegs, bs / L) consecutive vectors, runs
//     the stages of distance 1 .. L/2 inside each vector (a lane permute,
//     then a + b in the lower lanes and a - b in the upper ones) and the
//     stages of distance L .. K*L/2 between the vectors;
//   - every further pass runs up to log2(kRegs) stages of distance h0,
//     2*h0, ... between vectors h0 floats apart;
//   - the last pass scales before it stores.
// A block stays in the first-level cache between passes (a row of the layer
// is at most a few tens of KiB).  Blocks smaller than one vector take the
// scalar transform.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "wzr_fht_cpu.h"

namespace wzr_cpu {
namespace {

#if defined(__AVX512F__)

struct FhtVec {
  using V = __m512;
  static constexpr int kLanes = 16;
  static constexpr int kRegs = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  // The stage of distance h < 16 inside one vector: p holds each lane's
  // partner; the lower lane of a pair computes x + p = a + b, the upper one
  // p - x = a - b.
  template <int h>
  static V inner(V x) {
    V p;
    __mmask16 upper;
    if constexpr (h == 1) {
      p = _mm512_permute_ps(x, 0xB1);
      upper = 0xAAAA;
    } else if constexpr (h == 2) {
      p = _mm512_permute_ps(x, 0x4E);
      upper = 0xCCCC;
    } else if constexpr (h == 4) {
      p = _mm512_shuffle_f32x4(x, x, 0xB1);
      upper = 0xF0F0;
    } else {
      static_assert(h == 8, "distance inside a 16-lane vector");
      p = _mm512_shuffle_f32x4(x, x, 0x4E);
      upper = 0xFF00;
    }
    return _mm512_mask_sub_ps(_mm512_add_ps(x, p), upper, p, x);
  }
};

#else

struct FhtVec {
  using V = __m256;
  static constexpr int kLanes = 8;
  static constexpr int kRegs = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  // As above, for 8 lanes: the sum and the difference, blended.
  template <int h>
  static V inner(V x) {
    V p;
    if constexpr (h == 1) {
      p = _mm256_permute_ps(x, 0xB1);
      return _mm256_blend_ps(_mm256_add_ps(x, p), _mm256_sub_ps(p, x), 0xAA);
    } else if constexpr (h == 2) {
      p = _mm256_permute_ps(x, 0x4E);
      return _mm256_blend_ps(_mm256_add_ps(x, p), _mm256_sub_ps(p, x), 0xCC);
    } else {
      static_assert(h == 4, "distance inside an 8-lane vector");
      p = _mm256_permute2f128_ps(x, x, 0x01);
      return _mm256_blend_ps(_mm256_add_ps(x, p), _mm256_sub_ps(p, x), 0xF0);
    }
  }
};

#endif

using V = FhtVec::V;
constexpr int kLanes = FhtVec::kLanes;
constexpr int kRegs = FhtVec::kRegs;

// The final scaling of a block: x * (1 / r) when r is a power of two,
// x / r otherwise (Note [Transform bits]).
struct Scale {
  V r;
  bool by_inverse;
  V apply(V v) const { return by_inverse ? FhtVec::mul(v, r) : FhtVec::div(v, r); }
};

Scale scale_of(int64_t n) {
  const float r = static_cast<float>(std::sqrt(static_cast<double>(n)));
  int e = 0;
  const bool pow2 = std::frexp(r, &e) == 0.5f;
  return Scale{FhtVec::set1(pow2 ? 1.0f / r : r), pow2};
}

// The stages of vector distance 1, 2, .., K/2 between the K vectors of v.
template <int K>
inline __attribute__((always_inline)) void across(V* v) {
#pragma GCC unroll 4
  for (int d = 1; d < K; d *= 2)
#pragma GCC unroll 16
    for (int t = 0; t < K; ++t)
      if ((t & d) == 0) {
        const V a = v[t];
        const V b = v[t + d];
        v[t] = FhtVec::add(a, b);
        v[t + d] = FhtVec::sub(a, b);
      }
}

template <int h>
inline __attribute__((always_inline)) V inner_stages(V x) {
  if constexpr (h < kLanes) return inner_stages<2 * h>(FhtVec::template inner<h>(x));
  else return x;
}

// First pass over a block of n floats (n a multiple of K * kLanes).
template <int K>
void first_pass(float* x, int64_t n, const Scale& s, bool last) {
  for (int64_t c = 0; c < n; c += int64_t(K) * kLanes) {
    V v[K];
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k) v[k] = inner_stages<1>(FhtVec::load(x + c + k * kLanes));
    across<K>(v);
    if (last)
#pragma GCC unroll 16
      for (int k = 0; k < K; ++k) v[k] = s.apply(v[k]);
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k) FhtVec::store(x + c + k * kLanes, v[k]);
  }
}

// A pass of log2(K) stages of distance h0, 2*h0, .., K*h0/2 (h0 a multiple
// of kLanes, n a multiple of K*h0).
template <int K>
void later_pass(float* x, int64_t n, int64_t h0, const Scale& s, bool last) {
  const int64_t span = h0 * K;
  for (int64_t g = 0; g < n; g += span)
    for (int64_t j = 0; j < h0; j += kLanes) {
      float* p = x + g + j;
      V v[K];
#pragma GCC unroll 16
      for (int k = 0; k < K; ++k) v[k] = FhtVec::load(p + k * h0);
      across<K>(v);
      if (last)
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) v[k] = s.apply(v[k]);
#pragma GCC unroll 16
      for (int k = 0; k < K; ++k) FhtVec::store(p + k * h0, v[k]);
    }
}

int log2_of(int64_t n) {
  int l = 0;
  while ((int64_t(1) << l) < n) ++l;
  return l;
}

// The orthonormal transform of the n floats at x, n a power of two.
void vec_fht(float* x, int64_t n) {
  if (n < kLanes) {
    fht_inplace(x, n);
    return;
  }
  const Scale s = scale_of(n);
  const int stages = log2_of(n);
  const int vector_stages = log2_of(kLanes);
  const int reg_stages = log2_of(kRegs);
  // First pass: every stage inside the vectors and up to reg_stages more.
  const int first_across = std::min(stages - vector_stages, reg_stages);
  int done = vector_stages + first_across;
  const bool last = done == stages;
  switch (first_across) {
    case 0: first_pass<1>(x, n, s, last); break;
    case 1: first_pass<2>(x, n, s, last); break;
    case 2: first_pass<4>(x, n, s, last); break;
    case 3: first_pass<8>(x, n, s, last); break;
    default:
      if constexpr (kRegs == 16) first_pass<16>(x, n, s, last);
      break;
  }
  while (done < stages) {
    const int k = std::min(stages - done, reg_stages);
    const int64_t h0 = int64_t(1) << done;
    done += k;
    const bool fin = done == stages;
    switch (k) {
      case 1: later_pass<2>(x, n, h0, s, fin); break;
      case 2: later_pass<4>(x, n, h0, s, fin); break;
      case 3: later_pass<8>(x, n, h0, s, fin); break;
      default:
        if constexpr (kRegs == 16) later_pass<16>(x, n, h0, s, fin);
        break;
    }
  }
}

void vec_blockdiag_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks) {
  for_each_row_block(x, rows, n, meta, nblocks, vec_fht);
}

constexpr FhtKernels kVecFht{vec_blockdiag_rows};

}  // namespace

const FhtKernels* WZR_CPU_ACCESSOR(fht)() { return &kVecFht; }

}  // namespace wzr_cpu
