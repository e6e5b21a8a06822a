// Decode tables, the tier registry's tables and tier selection.  Generic
// code: the processor's features are tested by the registry's `needs`
// expressions and the platform's feature source (cpu_features_init and the
// functions after it in wzr_trellis_cpu.h).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "wzr_gemm_cpu.h"
#include "wzr_trellis_cpu.h"

namespace wzr_cpu {

DecodeVariant g_decode_variant = DECODE_AUTO;
alignas(64) uint16_t g_lut16[65536];
alignas(64) float g_lut32[65536];

// The accessor of family `acc` of tier `name`: its own when the registry
// line's `fams` names the family, the scalar tier's otherwise (Note [Family
// fallback]).  The choice is a discarded branch of a constant condition, so
// an accessor the tier does not provide is never referenced.
#define WZR_CPU_FAMILY_INIT(Record, acc, tier_fams)                                                \
  [](auto own) constexpr->const Record* (*)() {                                                    \
    if constexpr (decltype(own)::value) return &WZR_CPU_CAT(WZR_CPU_FIRST tier_fams, _##acc);      \
    else return &scalar_##acc;                                                                     \
  }                                                                                                \
  (std::integral_constant<bool, ((WZR_CPU_SECOND_OF tier_fams)&WZR_CPU_FAMILY(acc)) != 0>{}),
#define WZR_CPU_FIRST(a, b) a
#define WZR_CPU_SECOND_OF(a, b) b
#define WZR_CPU_TIER_INFO(ID, name, needs, caps, fams)                                             \
  {TIER_##ID, #name, WZR_CPU_FAMILIES(WZR_CPU_FAMILY_INIT, (name, fams))},
const TierInfo g_tiers[TIER_COUNT] = {WZR_CPU_TIERS(WZR_CPU_TIER_INFO)};
#undef WZR_CPU_TIER_INFO
#undef WZR_CPU_SECOND_OF
#undef WZR_CPU_FIRST
#undef WZR_CPU_FAMILY_INIT

#define WZR_CPU_TIER_NAME(ID, name, needs, caps, fams) #name,
const char* const g_tier_names[TIER_COUNT] = {WZR_CPU_TIERS(WZR_CPU_TIER_NAME)};
#undef WZR_CPU_TIER_NAME

namespace {

// "scalar|avx2|...|auto": the choices named by the unknown-tier message.
#define WZR_CPU_TIER_CHOICE(ID, name, needs, caps, fams) #name "|"
constexpr const char* kTierChoices = WZR_CPU_TIERS(WZR_CPU_TIER_CHOICE) "auto";
#undef WZR_CPU_TIER_CHOICE

std::once_flag g_lut_once;
std::atomic<int32_t> g_active{-1};
std::atomic<bool> g_matrix_units{true};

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

// Every tier's records, resolved once (the accessors only return addresses
// of constant data, so building the table runs no tier code).
struct RecordTable {
  TierRecords records[TIER_COUNT];
  RecordTable() {
    for (int t = 0; t < TIER_COUNT; ++t) {
      const TierInfo& info = g_tiers[t];
#define WZR_CPU_FAMILY_RESOLVE(Record, acc, tier) records[t].acc = info.acc();
      records[t].tier = info.tier;
      records[t].name = info.name;
      WZR_CPU_FAMILIES(WZR_CPU_FAMILY_RESOLVE, _)
#undef WZR_CPU_FAMILY_RESOLVE
    }
  }
};

const RecordTable& record_table() {
  static const RecordTable table;
  return table;
}

#define WZR_CPU_TIER_CAPS(ID, name, needs, caps, fams) caps,
constexpr unsigned kTierCaps[TIER_COUNT] = {WZR_CPU_TIERS(WZR_CPU_TIER_CAPS)};
#undef WZR_CPU_TIER_CAPS

}  // namespace

void init_lut() { std::call_once(g_lut_once, fill_luts); }

bool tier_cpu_supported(Tier t) {
  cpu_features_init();
  switch (t) {
#define WZR_CPU_TIER_NEEDS(ID, name, needs, caps, fams)                                            \
  case TIER_##ID: return (needs);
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
  if (env != nullptr && env[0] != '\0') set_tier_by_name(env);
  else g_active.store(resolve_auto());
  return Tier(g_active.load());
}

Tier active_tier_or_auto() {
  try {
    return active_tier();
  } catch (const std::runtime_error&) {
    return resolve_auto();
  }
}

const AmxGemmKernels* amx_gemm() {
  return g_matrix_units.load(std::memory_order_relaxed) ? cpu_matrix_units() : nullptr;
}

void set_matrix_units(bool on) { g_matrix_units.store(on); }

bool tier_has(Tier t, TierCapability cap) {
  return int(t) >= 0 && int(t) < TIER_COUNT && (kTierCaps[t] & cap) != 0;
}

const TierRecords& tier_records(Tier t) { return record_table().records[t]; }

const TierRecords& active_records() { return tier_records(active_tier()); }

const TierRecords& active_records_or_auto() { return tier_records(active_tier_or_auto()); }

bool cpu_native_bf16() { return cpu_bf16_arith() || amx_gemm() != nullptr; }

const char* active_name() { return g_tier_names[active_tier()]; }

}  // namespace wzr_cpu
