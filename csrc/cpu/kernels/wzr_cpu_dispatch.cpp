// Decode tables, processor feature test and tier selection.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "wzr_gemm_cpu.h"
#include "wzr_trellis_cpu.h"

#if defined(__x86_64__) && defined(__linux__)
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace wzr_cpu {

DecodeVariant g_decode_variant = DECODE_AUTO;
alignas(64) uint16_t g_lut16[65536];
alignas(64) float g_lut32[65536];

#define WZR_CPU_FAMILY_INIT(Record, acc, tier) tier##_##acc,
#define WZR_CPU_TIER_INFO(ID, name, needs, caps) {TIER_##ID, #name, WZR_CPU_FAMILIES(WZR_CPU_FAMILY_INIT, name)},
const TierInfo g_tiers[TIER_COUNT] = {WZR_CPU_TIERS(WZR_CPU_TIER_INFO)};
#undef WZR_CPU_TIER_INFO
#undef WZR_CPU_FAMILY_INIT

#define WZR_CPU_TIER_NAME(ID, name, needs, caps) #name,
const char* const g_tier_names[TIER_COUNT] = {WZR_CPU_TIERS(WZR_CPU_TIER_NAME)};
#undef WZR_CPU_TIER_NAME

namespace {

// "scalar|avx2|...|auto": the choices named by the unknown-tier message.
#define WZR_CPU_TIER_CHOICE(ID, name, needs, caps) #name "|"
constexpr const char* kTierChoices = WZR_CPU_TIERS(WZR_CPU_TIER_CHOICE) "auto";
#undef WZR_CPU_TIER_CHOICE

std::once_flag g_lut_once;
std::atomic<int32_t> g_active{-1};

void fill_luts() {
  // The LCG of the value code is stepped incrementally: x(s) = s*mul + add.
  uint32_t x = kCodeAdd;
  for (uint32_t s = 0; s < 65536; ++s, x += kCodeMul) {
    g_lut16[s] = decode_word_half((x & kCodeMask) ^ kCodeXor);
    g_lut32[s] = half_to_float(g_lut16[s]);
  }
}

int tier_index_of(const char* name) {
  for (int t = 0; t < TIER_COUNT; ++t)
    if (std::strcmp(name, g_tier_names[t]) == 0) return t;
  return -1;
}

}  // namespace

void init_lut() { std::call_once(g_lut_once, fill_luts); }

bool tier_cpu_supported(Tier t) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
#endif
  switch (t) {
#define WZR_CPU_TIER_NEEDS(ID, name, needs, caps) \
  case TIER_##ID:                           \
    return (needs);
    WZR_CPU_TIERS(WZR_CPU_TIER_NEEDS)
#undef WZR_CPU_TIER_NEEDS
    default: return false;
  }
}

bool tier_available(Tier t) {
  init_lut();
  return int(t) >= 0 && int(t) < TIER_COUNT && tier_cpu_supported(t);
}

Tier resolve_auto() {
  for (int t = TIER_COUNT - 1; t > TIER_SCALAR; --t)
    if (tier_available(Tier(t))) return Tier(t);
  return TIER_SCALAR;
}

void set_tier_by_name(const char* name) {
  init_lut();
  if (std::strcmp(name, "auto") == 0) {
    g_active.store(resolve_auto());
    return;
  }
  const int t = tier_index_of(name);
  if (t < 0)
    throw std::runtime_error(std::string("unknown wzr CPU isa tier: ") + name + " (want " +
                             kTierChoices + ")");
  if (!tier_available(Tier(t)))
    throw std::runtime_error(std::string("wzr CPU isa tier unavailable: ") + name);
  g_active.store(t);
}

Tier active_tier() {
  init_lut();
  const int32_t t = g_active.load();
  if (t >= 0) return Tier(t);
  const char* env = std::getenv("WZR_CPU_ISA");
  if (env != nullptr && env[0] != '\0')
    set_tier_by_name(env);
  else
    g_active.store(resolve_auto());
  return Tier(g_active.load());
}

Tier active_tier_or_auto() {
  try {
    return active_tier();
  } catch (const std::runtime_error&) {
    return resolve_auto();
  }
}

namespace {

std::atomic<bool> g_matrix_units{true};

// AMX tiles and bfloat16 tile products on the processor (CPUID leaf 7: EDX
// bits 22 and 24), their state enabled by the operating system (XCR0 bits
// 17 and 18), AVX-512 F, VL, BW and BF16 for the code around them, and the tile
// data granted to this process (Linux asks for it with
// arch_prctl(ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA)).
bool amx_granted() {
#if defined(__x86_64__) && defined(__linux__) && defined(WZR_CPU_BUILT_AMX)
  __builtin_cpu_init();
  if (!(WZR_X86_AVX512_FVLBW && WZR_X86_HAS("avx512bf16") && WZR_X86_HAS("fma") &&
        WZR_X86_HAS("f16c")))
    return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  if (!((d >> 22) & 1u) || !((d >> 24) & 1u)) return false;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !((c >> 27) & 1u)) return false;  // OSXSAVE
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if (((lo >> 17) & 3u) != 3u) return false;
  constexpr long kReqXcompPerm = 0x1023;
  constexpr long kXfeatureXtiledata = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
#else
  return false;
#endif
}

}  // namespace

const AmxGemmKernels* amx_gemm() {
#if defined(WZR_CPU_BUILT_AMX)
  static const bool granted = amx_granted();
  if (granted && g_matrix_units.load(std::memory_order_relaxed)) return amx_gemm_kernels();
#endif
  return nullptr;
}

void set_matrix_units(bool on) { g_matrix_units.store(on); }

namespace {

// Every tier's records, resolved once (the accessors only return addresses
// of constant data, so building the table runs no tier code).
struct RecordTable {
  TierRecords records[TIER_COUNT];
  RecordTable() {
    for (int t = 0; t < TIER_COUNT; ++t) {
      const TierInfo& info = g_tiers[t];
      records[t] = TierRecords{info.tier,   info.name,           info.kernels(), info.probes(),
                               info.quant(), info.gemm_kernels(), info.fht()};
    }
  }
};

const RecordTable& record_table() {
  static const RecordTable table;
  return table;
}

#define WZR_CPU_TIER_CAPS(ID, name, needs, caps) caps,
constexpr unsigned kTierCaps[TIER_COUNT] = {WZR_CPU_TIERS(WZR_CPU_TIER_CAPS)};
#undef WZR_CPU_TIER_CAPS

}  // namespace

bool tier_has(Tier t, TierCapability cap) {
  return int(t) >= 0 && int(t) < TIER_COUNT && (kTierCaps[t] & cap) != 0;
}

const TierRecords& tier_records(Tier t) { return record_table().records[t]; }

const TierRecords& active_records() { return tier_records(active_tier()); }

const TierRecords& active_records_or_auto() { return tier_records(active_tier_or_auto()); }

const Kernels& active() { return *active_records().kernels; }

bool cpu_native_bf16() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (WZR_X86_HAS("avx512bf16")) return true;
#endif
  return amx_gemm() != nullptr;
}

const char* active_name() { return g_tier_names[active_tier()]; }

}  // namespace wzr_cpu
