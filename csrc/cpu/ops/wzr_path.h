// The choice of the product a linear-layer call runs on: one ordered list
// of paths (wzr_path.cpp), the first that applies to the call is taken.
// The thresholds it and the products use are here, beside the measurements
// that set them.
#pragma once

#include <cstdint>

#include "wzr_gemm_cpu.h"
#include "wzr_trellis_cpu.h"

namespace wzr_ops {

// Largest batch decoded on the fly by the fused matvec/matmul kernels
// (those kernels take 1..8 rows); larger batches take a decode-GEMM path.
// WZR_TRELLIS_CPU_BATCH_MAX, read once, overrides it (at least 1).
constexpr int64_t kFusedBatchMax = 8;
int64_t fused_batch_max();

// Rows of one batch block of the matrix units' products.
constexpr int64_t kUnitBatchRows = 16;

// Smallest batch for the float32 products on the matrix units.  Up to one
// block of 16 rows the two paths cost about the same (at 16 rows of a
// 4096 x 4096 layer 5.9-6.2 ms on one thread for the panel product against
// 6.3-6.4 on the matrix units), and the panel product keeps such batches on
// the vector units; from 17 rows both pad to 32 columns and the matrix units
// lead (7.0 against 8.9 ms at 24 rows, 7.9 against 9.1 at 32, 12.6 against
// 20.0 at 64).
constexpr int64_t kAmxMinBatch = kUnitBatchRows + 1;

// Rows of W per bfloat16 product: a split fixed by the depth n, so that
// every output comes from a product of the same shape whatever the number of
// threads.  Each product call costs about 0.14 ms on top of its
// multiply-adds (torch rearranges the batch for it), so slices are large:
// kBf16SliceRows when that is at most 16 MiB of weights (n <=
// kBf16ShallowDepth; two threads still share a 4096-row layer), else
// kBf16DeepSliceRows, which keeps a slice and its product within the kept
// scratch for n up to about 16000.
constexpr int64_t kBf16ShallowDepth = 4096;
constexpr int64_t kBf16SliceRows = 2048;
constexpr int64_t kBf16DeepSliceRows = 1024;
constexpr int64_t bf16_slice_rows(int64_t n) {
  return n <= kBf16ShallowDepth ? kBf16SliceRows : kBf16DeepSliceRows;
}

// The products a layer call can run on, in the order they are considered.
enum class LayerPath {
  kMatvec,     // one row, decoded on the fly
  kMatmul,     // up to fused_batch_max() rows, decoded on the fly
  kBf16Units,  // "medium": bfloat16 tile products on the matrix units
  kBf16,       // "medium": torch's bfloat16 product on decoded slices
  kF32Units,   // float32 on the matrix units (exact split of the batch)
  kF32Panels,  // float32 panel product on the vector units
};

// What the choice depends on, read once per call.
struct LayerCall {
  int64_t batch = 0;
  bool two_stage = false;
  bool medium = false;  // torch's float32 matmul precision is "medium"
  int64_t fused_max = kFusedBatchMax;
  bool native_bf16 = false;  // the processor multiplies bfloat16 natively
  // The matrix units' products where the tier feeds them (a 512-bit tier)
  // and they are switched on, else nullptr.
  const wzr_cpu::AmxGemmKernels* units = nullptr;
  // False once the float32 matrix-unit product has found a batch value
  // outside the range its exact split covers.
  bool x_in_unit_range = true;
};

// The call of a layer with `batch` rows on `tier`, under the current
// precision and matrix-unit switch.
LayerCall describe_layer_call(const wzr_cpu::TierRecords& tier, int64_t batch, bool two_stage);

// The first path of the list that applies to the call.
LayerPath choose_layer_path(const LayerCall& call);

// The path's name as the path query operator and the benchmark show it.
const char* layer_path_name(LayerPath path);

}  // namespace wzr_ops
