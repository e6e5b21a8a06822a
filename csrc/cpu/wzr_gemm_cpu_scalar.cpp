// Scalar tier of the decode-GEMM kernels (Note [Decode-GEMM summation
// order] in wzr_gemm_cpu.h).  Plain baseline code.
#include <algorithm>
#include <cstring>

#include "wzr_gemm_cpu.h"

namespace wzr_cpu {
namespace {

void widen(const uint16_t* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = half_to_float(src[i]);
}

void widen_add(const uint16_t* src, float scale, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float p = scale * half_to_float(src[i]);
    dst[i] = dst[i] + p;
  }
}

void to_bf16(const float* src, uint16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t u = f32_bits(src[i]);
    dst[i] = uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
  }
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

constexpr GemmKernels kScalarGemm = {widen, widen_add, to_bf16, panel};

}  // namespace

const GemmKernels* scalar_gemm_kernels() { return &kScalarGemm; }

}  // namespace wzr_cpu
