// Rounding binary16 values to bfloat16 in 512-bit registers, shared by the
// 512-bit decode-GEMM kernels (bf16_rows) and the 512-bit trellis kernels
// (decompress_bf16).  Internal linkage: every tier source that includes it
// gets its own copy, compiled with its own instruction set (Note
// [Instruction-set isolation]).
#pragma once

#include <immintrin.h>

namespace wzr_cpu {
namespace {

// The bfloat16 nearest each of 32 normal binary16 values h (exponent field
// 1..30), in their own 16-bit lanes.  The float value of a normal half has
// the half's ten fraction bits followed by zeros, so the nearest bfloat16
// keeps the top seven of them, rounded on the low three (ties to even), and
// rebiases the exponent by 127 - 15 (a carry out of the fraction moves into
// the exponent, as it should); the sign stays.
inline __m512i zmm_bf16_of_normal_halves(__m512i h) {
  const __m512i mag_mask = _mm512_set1_epi16(0x7FFF);
  const __m512i mag = _mm512_and_si512(h, mag_mask);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(mag, 3), _mm512_set1_epi16(1));
  const __m512i t = _mm512_add_epi16(_mm512_add_epi16(mag, _mm512_set1_epi16(3)), odd);
  const __m512i b =
      _mm512_add_epi16(_mm512_srli_epi16(t, 3), _mm512_set1_epi16(short((127 - 15) << 7)));
  // b | (h & sign): the sign bit is the one bit mag_mask lacks (truth table
  // 0xF4).
  return _mm512_ternarylogic_epi32(b, h, mag_mask, 0xF4);
}

}  // namespace
}  // namespace wzr_cpu
