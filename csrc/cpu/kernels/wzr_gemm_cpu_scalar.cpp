// Scalar tier of the decode-GEMM kernels (Note [Decode-GEMM summation
// order] in wzr_gemm_cpu.h).  Plain baseline code.
#include <algorithm>
#include <cstring>

#include "wzr_gemm_cpu.h"

namespace wzr_cpu {
namespace {

// half_to_float in chunks: every element as a normal half (rebias the
// exponent in place, straight-line integer code the compiler vectorises),
// then the rare zeros, subnormals, infinities and NaNs of a chunk redone by
// the general conversion.
void widen(const uint16_t* src, float* dst, int64_t n) {
  for (int64_t i0 = 0; i0 < n; i0 += 64) {
    const int64_t i1 = std::min(n, i0 + 64);
    uint32_t special = 0;
    for (int64_t i = i0; i < i1; ++i) {
      const uint32_t h = src[i];
      const uint32_t e = h & 0x7C00u;
      special |= uint32_t(e == 0) | uint32_t(e == 0x7C00u);
      dst[i] = f32_from_bits(((h & 0x8000u) << 16) | (((h & 0x7FFFu) + (112u << 10)) << 13));
    }
    if (special)
      for (int64_t i = i0; i < i1; ++i) {
        const uint32_t e = src[i] & 0x7C00u;
        if (e == 0 || e == 0x7C00u) dst[i] = half_to_float(src[i]);
      }
  }
}

void widen_add(const uint16_t* src, float scale, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float p = scale * half_to_float(src[i]);
    dst[i] = dst[i] + p;
  }
}

void to_bf16(const float* src, uint16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = bf16_of(src[i]);
}

void bf16_rows(const uint16_t* h1, const uint16_t* h2, float scale, int64_t rows, int64_t d,
               uint16_t* dst, int64_t ldd) {
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t i = 0; i < d; ++i)
      dst[r * ldd + i] = bf16_weight(h1[r * d + i], h2 ? h2 + r * d + i : nullptr, scale);
}

// Row by row, depth in order, every column of the row updated at each t:
// each output still sees its terms in increasing t.
void panel(const float* W, int64_t ldw, int64_t rows, const float* XT, int64_t panel_stride,
           int64_t t0, int64_t cols, int64_t depth, float* C, int64_t ldc, bool init) {
  for (int64_t r = 0; r < rows; ++r) {
    float* c = C + r * ldc;
    if (init) std::memset(c, 0, sizeof(float) * size_t(cols));
    const float* wr = W + r * ldw;
    for (int64_t q = 0; q < panel_count(cols); ++q) {
      int64_t j = 0, w = 0;
      panel_span(q, cols, &j, &w);
      const float* xp = XT + q * panel_stride + t0 * w;
      for (int64_t t = 0; t < depth; ++t) {
        const float wt = wr[t];
        const float* xt = xp + t * w;
        for (int64_t i = 0; i < w; ++i) {
          const float p = wt * xt[i];
          c[j + i] = c[j + i] + p;
        }
      }
    }
  }
}

constexpr GemmKernels kScalarGemm = {widen, widen_add, to_bf16, bf16_rows, from_bf16_t_rows, panel};

}  // namespace

void from_bf16_t_rows(const uint16_t* src, int64_t rows, int64_t cols, float scale, float* dst,
                      int64_t ldd) {
  // 16 x 16 blocks, so that the 16 output rows written stay in cache.
  for (int64_t c0 = 0; c0 < cols; c0 += 16)
    for (int64_t r0 = 0; r0 < rows; r0 += 16)
      for (int64_t c = c0; c < std::min(cols, c0 + 16); ++c)
        for (int64_t r = r0; r < std::min(rows, r0 + 16); ++r)
          dst[c * ldd + r] = f32_from_bits(uint32_t(src[r * cols + c]) << 16) * scale;
}

const GemmKernels* scalar_gemm() { return &kScalarGemm; }

}  // namespace wzr_cpu
