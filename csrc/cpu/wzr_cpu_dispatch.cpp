// Decode tables, processor feature test and tier selection.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "wzr_trellis_cpu.h"

namespace wzr_cpu {

// Builds the two decode tables and picks the kernel set that callers get. The first call to
// active() fills the tables and the tier registry, then takes the tier named by WZR_CPU_ISA or,
// without one, the highest tier that is both registered and supported by the processor. The choice
// is held in g_active and reused by later calls, until set_tier_by_name() replaces it.
DecodeVariant g_decode_variant = DECODE_AUTO;
alignas(64) uint16_t g_lut16[65536];
alignas(64) float g_lut32[65536];

const char* const g_tier_names[TIER_COUNT] = {"scalar", "avx2", "avx512", "avx512fp16"};
const Kernels* g_tier_tables[TIER_COUNT] = {nullptr, nullptr, nullptr, nullptr};

namespace {

std::once_flag g_lut_once;
std::once_flag g_tables_once;
// -1 means no tier has been chosen yet; other values index g_tier_tables and g_tier_names.
std::atomic<int32_t> g_active{-1};

void fill_luts() {
  // The LCG of the value code is stepped incrementally: x(s) = s*mul + add.
  uint32_t x = kCodeAdd;
  // Unsigned wraparound keeps x equal to s * kCodeMul + kCodeAdd modulo 2^32 (s = 2 sees kCodeAdd
  // + 2 * kCodeMul), the same 32 bits the vector decoders get from their low multiply.
  for (uint32_t s = 0; s < 65536; ++s, x += kCodeMul) {
    g_lut16[s] = decode_word_half((x & kCodeMask) ^ kCodeXor);
    g_lut32[s] = half_to_float(g_lut16[s]);
  }
}

void ensure_tables() {
  std::call_once(g_tables_once, [] {
    // init_lut() has its own once_flag, so nesting it here cannot deadlock on g_tables_once.
    init_lut();
    g_tier_tables[TIER_SCALAR] = scalar_kernels();
    g_tier_tables[TIER_AVX2] = avx2_kernels();
    g_tier_tables[TIER_AVX512] = avx512_kernels();
    g_tier_tables[TIER_AVX512FP16] = avx512fp16_kernels();
  });
}

// GCC's feature builtins read CPUID leaves 1 and 7 and count AVX-class
// features only when XGETBV shows the OS saves their registers: the SSE and
// YMM state for AVX2/FMA/F16C, additionally opmask and ZMM state for AVX-512.
bool cpu_has_avx2_set() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

bool cpu_has_avx512_set() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw");
}

bool cpu_has_avx512fp16() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512fp16");
}

int tier_index_of(const char* name) {
  for (int t = 0; t < TIER_COUNT; ++t)
    if (std::strcmp(name, g_tier_names[t]) == 0) return t;
  return -1;
}

}  // namespace

void init_lut() { std::call_once(g_lut_once, fill_luts); }

bool tier_cpu_supported(Tier t) {
  switch (t) {
    case TIER_SCALAR: return true;
    case TIER_AVX2: return cpu_has_avx2_set();
    case TIER_AVX512: return cpu_has_avx512_set();
    case TIER_AVX512FP16: return cpu_has_avx512_set() && cpu_has_avx512fp16();
    default: return false;
  }
}

bool tier_available(Tier t) {
  ensure_tables();
  // Must come before the lookup, since t indexes the array directly.
  if (int(t) < 0 || int(t) >= TIER_COUNT) return false;
  return g_tier_tables[t] != nullptr && tier_cpu_supported(t);
}

Tier resolve_auto() {
  // Walks from the highest tier down, so the first hit is the preferred one.
  for (int t = TIER_AVX512FP16; t >= TIER_SCALAR; --t)
    if (tier_available(Tier(t))) return Tier(t);
  return TIER_SCALAR;
}

void set_tier_by_name(const char* name) {
  ensure_tables();
  if (std::strcmp(name, "auto") == 0) {
    g_active.store(resolve_auto());
    return;
  }
  const int t = tier_index_of(name);
  if (t < 0)
    throw std::runtime_error(std::string("unknown wzr CPU isa tier: ") + name +
                             " (want scalar|avx2|avx512|avx512fp16|auto)");
  // Both throws happen before the store, so a rejected name leaves the previous tier active.
  if (!tier_available(Tier(t)))
    throw std::runtime_error(std::string("wzr CPU isa tier unavailable: ") + name);
  g_active.store(t);
}

const Kernels& active() {
  ensure_tables();
  int32_t t = g_active.load();
  if (t >= 0) return *g_tier_tables[t];
  const char* env = std::getenv("WZR_CPU_ISA");
  // An empty variable counts as unset. A rejected name throws with g_active still negative, so the
  // next call reads the variable again.
  if (env != nullptr && env[0] != '\0')
    set_tier_by_name(env);
  else
    g_active.store(resolve_auto());
  t = g_active.load();
  return *g_tier_tables[t];
}

const char* active_name() {
  // Forces a choice first; otherwise the index below could be -1.
  active();
  return g_tier_names[g_active.load()];
}

}  // namespace wzr_cpu
