#include "wzr_path.h"

#include <ATen/Context.h>

#include <cstdlib>

namespace wzr_ops {

int64_t fused_batch_max() {
  static const int64_t limit = [] {
    const char* env = std::getenv("WZR_TRELLIS_CPU_BATCH_MAX");
    if (env == nullptr) return kFusedBatchMax;
    const long long v = std::strtoll(env, nullptr, 10);
    return v < 1 ? int64_t(1) : int64_t(v);
  }();
  return limit;
}

LayerCall describe_layer_call(const wzr_cpu::TierRecords& tier, int64_t batch, bool two_stage) {
  LayerCall call;
  call.batch = batch;
  call.two_stage = two_stage;
  call.medium = at::globalContext().float32MatmulPrecision() == at::Float32MatmulPrecision::MEDIUM;
  call.fused_max = fused_batch_max();
  call.native_bf16 = wzr_cpu::cpu_native_bf16();
  // The matrix units only on the 512-bit tiers: the weights' and the
  // batch's parts are made with AVX-512.
  if (wzr_cpu::tier_has(tier.tier, wzr_cpu::TIER_CAP_ZMM)) call.units = wzr_cpu::amx_gemm();
  return call;
}

namespace {

struct PathEntry {
  LayerPath path;
  const char* name;
  bool (*applies)(const LayerCall&);
};

// Note [Layer path order]
// The paths of a layer call, best first; each entry says when it applies,
// and the last applies always.
//
// - One row, then batches up to the fused limit, are decoded on the fly:
//   the weights are read once and no decoded copy is made.
// - Under "medium" every larger batch takes a bfloat16 path, but only where
//   the processor multiplies bfloat16 natively: there, from the smallest
//   batch that reaches these paths, its products cost less than the float32
//   ones (at 16 rows of a 4096 x 4096 layer about 4.2 against 5.9 ms on one
//   thread, at 32 rows 4.3 against 9.2).  Elsewhere torch's bfloat16
//   product is emulated and was 4-8 times slower than the float32 path
//   (AVX2 only, 4096 x 4096), so "medium" keeps the float32 products there:
//   a precision that allows less accuracy never makes a layer slower.
// - float32 on the matrix units for one stage from kAmxMinBatch rows, while
//   the batch values lie in the range the exact split covers.
// - Otherwise the float32 panel product.
constexpr PathEntry kLayerPaths[] = {
    {LayerPath::kMatvec, "matvec", [](const LayerCall& c) { return c.batch == 1; }},
    {LayerPath::kMatmul, "matmul", [](const LayerCall& c) { return c.batch <= c.fused_max; }},
    {LayerPath::kBf16Units, "bf16-matrix-units",
     [](const LayerCall& c) { return c.medium && c.native_bf16 && c.units != nullptr; }},
    {LayerPath::kBf16, "bf16", [](const LayerCall& c) { return c.medium && c.native_bf16; }},
    {LayerPath::kF32Units, "f32-matrix-units",
     [](const LayerCall& c) {
       return c.units != nullptr && !c.two_stage && c.batch >= kAmxMinBatch && c.x_in_unit_range;
     }},
    {LayerPath::kF32Panels, "f32-panels", [](const LayerCall&) { return true; }},
};

}  // namespace

LayerPath choose_layer_path(const LayerCall& call) {
  for (const PathEntry& e : kLayerPaths)
    if (e.applies(call)) return e.path;
  return LayerPath::kF32Panels;
}

const char* layer_path_name(LayerPath path) {
  for (const PathEntry& e : kLayerPaths)
    if (e.path == path) return e.name;
  return "?";
}

}  // namespace wzr_ops
