// Shared spine of the trellis kernel layer: half-precision conversions, the
// 3inst value code and its decode tables, the decode variant, the kernel
// record every tier provides, and the tier dispatch functions.
//
// Note [Instruction-set isolation]
// This header is included by sources compiled for different instruction
// sets (baseline x86-64, AVX2, AVX-512, AVX-512 FP16).  Every inline
// function defined here therefore lives in the inline namespace
// WZR_CPU_CAPABILITY, which each tier source defines to its own name (the
// build passes -DWZR_CPU_CAPABILITY=...).  The AVX-512 copy of an inline
// helper then has a different mangled name from the baseline copy, so the
// linker can never hand one tier's code to another.  Types, enums and the
// process-wide variables stay outside that namespace: they are shared by
// all tiers and hold no code.  No static data with a dynamic initialiser
// may be defined in this header (it would run tier code at load time).
#pragma once

#include <cstdint>
#include <cstring>

#include "wzr_cpu_tiers.h"

#ifndef WZR_CPU_CAPABILITY
#define WZR_CPU_CAPABILITY cap_base
#endif

// The name of the tier a source is compiled for (CMake's wzr_tier passes
// -DWZR_CPU_TIER=<name> with the tier's flags; baseline code is the scalar
// tier), and the accessor of one of its families: WZR_CPU_ACCESSOR(fht) is
// avx2_fht in the AVX2 compilation of a source, scalar_fht in the baseline
// one.  One source compiled for several tiers thus defines each tier's
// accessor (Note [Per-tier compilation]).
#ifndef WZR_CPU_TIER
#define WZR_CPU_TIER scalar
#endif
#define WZR_CPU_ACCESSOR(family) WZR_CPU_CAT(WZR_CPU_CAT(WZR_CPU_TIER, _), family)

namespace wzr_cpu {

// ---------------------------------------------------------------------------
// Decode variant and kernel record (shared by every tier).

enum DecodeVariant : int { DECODE_AUTO = 0, DECODE_ARITH = 1, DECODE_LUT = 2 };

// Plain variable: written only by the control operation (under the Python
// interpreter lock), read once at the start of each vector-tier kernel call.
extern DecodeVariant g_decode_variant;

// Decode tables: the weight of every 16-bit state, as binary16 bits and as
// float.  Zero until init_lut() has run, constant afterwards.
extern uint16_t g_lut16[65536];
extern float g_lut32[65536];

// The entry points of one instruction-set tier.  Preconditions of every
// entry (established by the operation layer, never checked here): m > 0,
// m % 32 == 0, k > 0, k % 64 == 0, R in 1..4, buffers sized for the call,
// 0 <= blk_begin, blk_end <= m / 32, 1 <= B <= 8, init_lut() has run.
//
// Note [Arranged input]
// The vector kernels multiply each decoded vector by a few fixed
// arrangements of 16 input values.  A tier whose arrange_input is not null
// reads its input in that order: the caller writes the B rows of k values x
// once per call into arranged_floats(B, k) floats with arrange_input (no
// alignment needed; 64 bytes is best), and passes that buffer as matvec's
// and matmul's x to every block range.  Otherwise (arrange_input and
// arranged_floats null) matvec and matmul read x as given.  Either way the
// results are the same bits; only the place where the values are arranged
// moves (once per call instead of once per row block).
struct Kernels {
  void (*decompress)(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R);
  // The same weights as floats (each binary16 weight widened, exactly), or
  // rounded to bfloat16 (nearest, ties to even: the bits of the float
  // rounded), row r at dst + r * ldd (ldd >= k).  Null on tiers without them,
  // where decompress followed by the decode-GEMM family's widen or bf16_rows
  // gives the same bits.
  void (*decompress_f32)(const uint16_t* packed, float* dst, int64_t m, int64_t k, int64_t ldd,
                         int R);
  void (*decompress_bf16)(const uint16_t* packed, uint16_t* dst, int64_t m, int64_t k, int64_t ldd,
                          int R);
  int64_t (*arranged_floats)(int64_t B, int64_t k);
  void (*arrange_input)(const float* x, int64_t B, int64_t k, float* xa);
  void (*matvec)(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end);
  void (*matmul)(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end);
};

// Test hooks of a tier: its state decode and its group expansion, exposed so
// that tests can hold them against g_lut32 and unpack_group_states, and the
// benchmarks can time the decode alone.  Callable only where the tier is
// available.
struct TierProbes {
  // out[i] = decoded value of s[i] (each below 65536); n a multiple of 16.
  // arith selects the arithmetic decode, otherwise the table decode.
  void (*decode)(const uint32_t* s, int64_t n, bool arith, float* out);
  // The tier's expansion of the group at buf into states[slot][j][lane]
  // (4 x 8 x 32 values), for R in 1..4.
  void (*expand_group)(const uint16_t* buf, int R, uint32_t* states);
  // True when the arithmetic decode rounds in the floating-point rounding
  // mode of the thread (it then equals the table in the default mode and may
  // be one half-precision step away under a directed mode); false when the
  // decode rounds by fixed instructions and never depends on the mode.
  bool decode_follows_rounding_mode = false;
  // True when matvec and matmul add in the fused chains of the vector tiers
  // (Note [AVX2 summation order]); false for the scalar tier's order.
  bool fused_order = false;
};

// The record of every family (QuantKernels in wzr_quant_cpu.h, GemmKernels
// in wzr_gemm_cpu.h, FhtKernels in wzr_fht_cpu.h, ...), and the matrix-unit
// products (wzr_gemm_cpu.h).
#define WZR_CPU_FAMILY_FWD(Record, acc, tier) struct Record;
WZR_CPU_FAMILIES(WZR_CPU_FAMILY_FWD, _)
#undef WZR_CPU_FAMILY_FWD
struct AmxGemmKernels;

// The tiers of this build, lowest first (generated from the registry).
enum Tier : int {
#define WZR_CPU_TIER_ENUM(ID, name, needs, caps, fams) TIER_##ID,
  WZR_CPU_TIERS(WZR_CPU_TIER_ENUM)
#undef WZR_CPU_TIER_ENUM
      TIER_COUNT
};

// The bit of each family in a registry line's `families`
// (WZR_CPU_FAMILY(acc)).
enum FamilyBit : int {
#define WZR_CPU_FAMILY_ENUM(Record, acc, tier) WZR_CPU_FAMILY_BIT_##acc,
  WZR_CPU_FAMILIES(WZR_CPU_FAMILY_ENUM, _)
#undef WZR_CPU_FAMILY_ENUM
};

// Tier accessors, one per tier and family: <tier>_kernels(), <tier>_probes(),
// ...  Each one a tier provides is defined in that tier's sources; it only
// returns the address of constant data, so calling it runs no instruction of
// that tier's set.  The others are declared but never referenced (Note
// [Family fallback]).
#define WZR_CPU_FAMILY_DECL(Record, acc, tier) const Record* tier##_##acc();
#define WZR_CPU_TIER_DECL(ID, name, needs, caps, fams) WZR_CPU_FAMILIES(WZR_CPU_FAMILY_DECL, name)
WZR_CPU_TIERS(WZR_CPU_TIER_DECL)
#undef WZR_CPU_TIER_DECL
#undef WZR_CPU_FAMILY_DECL

// A tier's entry in the registry: its name and the accessor of each family
// (the tier's own or the scalar tier's, Note [Family fallback]).
struct TierInfo {
  Tier tier;
  const char* name;
#define WZR_CPU_FAMILY_FIELD(Record, acc, tier) const Record* (*acc)();
  WZR_CPU_FAMILIES(WZR_CPU_FAMILY_FIELD, _)
#undef WZR_CPU_FAMILY_FIELD
};

extern const TierInfo g_tiers[TIER_COUNT];
extern const char* const g_tier_names[TIER_COUNT];

// Fills g_lut16 and g_lut32 on the first call in the process (thread-safe);
// later calls return at once.
void init_lut();

// True when the processor, with the register state the OS has enabled,
// has every feature tier t needs.  Pure test; false for any other value.
bool tier_cpu_supported(Tier t);
// True when t is a tier of this build and the processor can run it.
bool tier_available(Tier t);
// The highest available tier (TIER_SCALAR when no vector tier is).
Tier resolve_auto();
// Selects a tier by name (a name of g_tier_names, or "auto"); throws
// std::runtime_error for an unknown or unavailable tier and then leaves the
// active tier unchanged.
void set_tier_by_name(const char* name);
// The active tier; on first use reads WZR_CPU_ISA or picks the highest
// available tier.  May throw like set_tier_by_name.
Tier active_tier();
// The active tier where the selection is valid; otherwise (WZR_CPU_ISA names
// no tier this processor runs) the highest available tier.  Never throws: for
// work whose results are the same on every tier (the Hadamard transform),
// which must not fail where the kernel operations report a bad selection.
Tier active_tier_or_auto();
// Every family's record of one tier, resolved.
//
// Note [Active records]
// An operation obtains the records it uses with one call to
// active_records() (or active_records_or_auto()) at its start and takes
// every family from that one value, so that a concurrent set_tier_by_name
// can never pair one tier's decode with another tier's products.  Nothing
// else spells "the active kernels".
struct TierRecords {
  Tier tier;
  const char* name;
  // const Kernels* kernels, const TierProbes* probes, const QuantKernels*
  // quant, const GemmKernels* gemm, const FhtKernels* fht: one per family.
#define WZR_CPU_FAMILY_RECORD(Record, acc, tier) const Record* acc;
  WZR_CPU_FAMILIES(WZR_CPU_FAMILY_RECORD, _)
#undef WZR_CPU_FAMILY_RECORD
};

// Capabilities of a tier that the operation layer chooses paths by, so that
// no caller compares tiers by their place in the list.
enum TierCapability : unsigned {
  // 512-bit vector code: the matrix-unit products are fed by such code.
  TIER_CAP_ZMM = 1u << 0,
  // Half-precision arithmetic in the decode.
  TIER_CAP_FP16_ARITH = 1u << 1,
};
bool tier_has(Tier t, TierCapability cap);

// The records of tier t (a tier of this build; not necessarily available).
const TierRecords& tier_records(Tier t);
// The records of the active tier, read once (may throw like active_tier()).
const TierRecords& active_records();
// The records of active_tier_or_auto() (never throws).
const TierRecords& active_records_or_auto();
// Processor features outside the tier list, detected by the platform's own
// baseline source (x86/wzr_cpu_features_x86.cpp on x86-64,
// wzr_cpu_features_generic.cpp elsewhere), so that this layer's generic code
// names no architecture.
//   cpu_features_init: prepares the feature tests of the registry's `needs`
//     expressions (run before any of them is evaluated);
//   cpu_bf16_arith: bfloat16 dot products in the vector unit;
//   cpu_matrix_units: the matrix-unit kernels when this build has them and
//     this process may use them, else nullptr (see amx_gemm());
//   cpu_float_half_rounding: the AVX2 decode should round its sums to half
//     precision by float operations rather than by conversions through
//     memory (Note [AVX2 decode bound]); the same bits either way.
void cpu_features_init();
bool cpu_bf16_arith();
const AmxGemmKernels* cpu_matrix_units();
bool cpu_float_half_rounding();
// True when the processor multiplies bfloat16 natively (AVX-512 BF16 or the
// matrix units' bfloat16 tile products), so that a bfloat16 product is
// cheaper than a float32 one.
bool cpu_native_bf16();
// Name of the active tier.
const char* active_name();

// ---------------------------------------------------------------------------
// Inline helpers: per-capability copies (see Note [Instruction-set isolation]).
inline namespace WZR_CPU_CAPABILITY {

inline uint32_t f32_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float f32_from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Exact widening of a binary16 pattern to float (subnormals normalised,
// infinities and NaNs keep their mantissa bits).
inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  if (exp == 0) {
    if (mant == 0) return f32_from_bits(sign);
    // Subnormal: shift the mantissa up until its leading one reaches bit 10.
    uint32_t e = 113;  // exponent of 2^-14 in binary32, before normalising
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    mant &= 0x3FFu;
    return f32_from_bits(sign | (e << 23) | (mant << 13));
  }
  if (exp == 31) return f32_from_bits(sign | 0x7F800000u | (mant << 13));
  return f32_from_bits(sign | ((exp + 112) << 23) | (mant << 13));
}

// float -> binary16 bits, round to nearest, ties to even.  Magnitudes below
// 2^-14 flush to a signed zero (no subnormal halves are produced); NaN gives
// the quiet NaN 0x7E00 with the input's sign.
inline uint16_t float_to_half_rn(float f) {
  const uint32_t x = f32_bits(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t a = x & 0x7FFFFFFFu;
  if (a > 0x477FFFFFu) return uint16_t(sign | (a > 0x7F800000u ? 0x7E00u : 0x7C00u));
  if (a <= 0x387FFFFFu) return uint16_t(sign);
  const uint32_t e = (a >> 23) - 112;
  const uint32_t m = (a >> 13) & 0x3FFu;
  const uint32_t rem = a & 0x1FFFu;
  uint32_t out = sign | (e << 10) | m;
  if (rem > 0x1000u || (rem == 0x1000u && (out & 1u))) out += 1;
  return uint16_t(out);
}

// Constants of the 3inst value code.
constexpr uint32_t kCodeMul = 89226354u;  // 0x5517C72
constexpr uint32_t kCodeAdd = 64248484u;  // 0x3D45AA4
constexpr uint32_t kCodeMask = 0x8FFF8FFFu;
constexpr uint32_t kCodeXor = 0x3B603B60u;

// The 32-bit word of the value code for state s: two binary16 halves.
inline uint32_t code_word(uint32_t s) { return ((s * kCodeMul + kCodeAdd) & kCodeMask) ^ kCodeXor; }

// Weight of a code word as binary16 bits: its two halves added in float and
// rounded once to half.  Both halves are normal with exponents 12..15, so
// the sum is exact in every rounding mode except for the sign of an exact
// zero, and the weight of a cancelling state is +0.
inline uint16_t decode_word_half(uint32_t w) {
  const float sum = half_to_float(uint16_t(w & 0xFFFFu)) + half_to_float(uint16_t(w >> 16));
  return float_to_half_rn(sum == 0.0f ? 0.0f : sum);
}

// Weight of 16-bit state s as binary16 bits.
inline uint16_t decode_state_half(uint32_t s) { return decode_word_half(code_word(s)); }

}  // namespace WZR_CPU_CAPABILITY
}  // namespace wzr_cpu
