// Linear-layer product for batches above the fused limit.  W is decoded one
// slice at a time into a small buffer (a range of row blocks and columns is
// itself a packed matrix, its groups being contiguous) and multiplied with
// every batch row while the slice is in cache; it never exists whole.
#include "wzr_dense_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "wzr_checks.h"
#include "wzr_gemm_cpu.h"
#include "wzr_scratch.h"
#include "wzr_trellis_cpu.h"
#include "wzr_work_share.h"

namespace wzr_ops {
namespace {

using at::Tensor;
using wzr_cpu::kGemmCols;
using wzr_cpu::kGemmDepth;

// Packed words of one 32-row block spanning c columns at R bits.
int64_t block_words(int64_t c, int R) { return (c / 32) * 64 * int64_t(R); }

// Bytes of a scratch buffer of the product of `counts` items of `item`
// bytes (Note [Checked sizes]).
size_t scratch_bytes(std::initializer_list<int64_t> counts, size_t item) {
  int64_t items = size_product(counts, "decode-GEMM scratch");
  return size_t(size_product({items, int64_t(item)}, "decode-GEMM scratch"));
}

const uint16_t* words_of(const Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

// The weights of one or two packed stages, decoded a 32-row block slice at a
// time with the active tier's kernels: W = stage 1 + inv_rs2 * stage 2.
struct SliceDecoder {
  const wzr_cpu::Kernels& kern;
  const wzr_cpu::GemmKernels& gemm;
  const uint16_t* p1;
  int R1;
  int64_t row_words1;
  const uint16_t* p2;  // nullptr: single stage
  int R2;
  int64_t row_words2;
  float inv_rs2;
  int64_t n;

  SliceDecoder(const wzr_cpu::TierRecords& tier, const uint16_t* p1_, int R1_, const uint16_t* p2_,
               int R2_, float inv_rs2_, int64_t n_)
      : kern(*tier.kernels),
        gemm(*tier.gemm),
        p1(p1_),
        R1(R1_),
        row_words1(block_words(n_, R1_)),
        p2(p2_),
        R2(R2_),
        row_words2(block_words(n_, R2_)),
        inv_rs2(inv_rs2_),
        n(n_) {}

  // The packed words of columns [k0, k0 + d) of row block rb, stage 1 or 2:
  // a packed matrix of its own (32 rows, d columns).
  const uint16_t* words1(int64_t rb, int64_t k0) const {
    return p1 + rb * row_words1 + block_words(k0, R1);
  }
  const uint16_t* words2(int64_t rb, int64_t k0) const {
    return p2 + rb * row_words2 + block_words(k0, R2);
  }

  // Stage 1 of those columns as halves into out (32 rows, ldw = d).
  void halves1(int64_t rb, int64_t k0, int64_t d, uint16_t* out) const {
    kern.decompress(words1(rb, k0), out, 32, d, R1);
  }

  // Columns [k0, k0 + d) of row block rb into out (32 rows, ldw = d); hp is
  // scratch for 32 * d halves.
  void operator()(int64_t rb, int64_t k0, int64_t d, uint16_t* hp, float* out) const {
    if (kern.decompress_f32 != nullptr) {
      kern.decompress_f32(words1(rb, k0), out, 32, d, d, R1);
    } else {
      halves1(rb, k0, d, hp);
      gemm.widen(hp, out, 32 * d);
    }
    if (p2 != nullptr) {
      kern.decompress(words2(rb, k0), hp, 32, d, R2);
      gemm.widen_add(hp, inv_rs2, out, 32 * d);
    }
  }

  // The same columns rounded to bfloat16 into out (32 rows, ldo apart); hp
  // is scratch for 2 * 32 * d halves.  The same bits as the float slice
  // above rounded by to_bf16.
  void bf16(int64_t rb, int64_t k0, int64_t d, uint16_t* hp, uint16_t* out, int64_t ldo) const {
    halves1(rb, k0, d, hp);
    uint16_t* h2 = nullptr;
    if (p2 != nullptr) {
      h2 = hp + 32 * d;
      kern.decompress(words2(rb, k0), h2, 32, d, R2);
    }
    gemm.bf16_rows(hp, h2, inv_rs2, 32, d, out, ldo);
  }

  // Columns [k0, k0 + d) of row block rb rounded to bfloat16 into out (32
  // rows, ldo apart): straight from the packed words where the tier can
  // (a single stage), else as bf16 above.
  void bf16_block(int64_t rb, int64_t k0, int64_t d, uint16_t* hp, uint16_t* out,
                  int64_t ldo) const {
    if (p2 == nullptr && kern.decompress_bf16 != nullptr)
      kern.decompress_bf16(words1(rb, k0), out, 32, d, ldo, R1);
    else bf16(rb, k0, d, hp, out, ldo);
  }

  // Rows [r0, r0 + rows) (whole blocks) rounded to bfloat16 into out (row
  // stride n), the same bits as bf16 above: a single stage in one pass where
  // the tier decodes straight to bfloat16, otherwise block slice by block
  // slice through hp (scratch for 2 * 32 * kGemmDepth halves).
  void bf16_slice(int64_t r0, int64_t rows, uint16_t* hp, uint16_t* out) const {
    if (p2 == nullptr && kern.decompress_bf16 != nullptr) {
      kern.decompress_bf16(words1(r0 / 32, 0), out, rows, n, n, R1);
      return;
    }
    for (int64_t rb = r0 / 32; rb < (r0 + rows) / 32; ++rb)
      for (int64_t k0 = 0; k0 < n; k0 += kGemmDepth)
        bf16(rb, k0, std::min(kGemmDepth, n - k0), hp, out + (rb * 32 - r0) * n + k0, n);
  }
};

// The (B, m) float result in the memory of the (B, n) batch xr, which the
// caller no longer reads once its copy (panels or bfloat16) is made, when it
// fits: fresh pages cost a fault each.
Tensor result_in(const Tensor& xr, int64_t m) {
  const int64_t B = xr.size(0);
  const int64_t n = xr.size(1);
  if (m <= n && xr.is_contiguous()) return xr.view({B * n}).narrow(0, 0, B * m).view({B, m});
  return at::empty({B, m}, at::TensorOptions().dtype(at::kFloat));
}

// XT of the batch xr (B, n) in panels (Note [Decode-GEMM summation order]):
// panel q holds columns [start, start + w) of the zero-padded (n, Bp)
// transpose as a contiguous (n, w) block at offset q * n * kGemmPanel.  The
// panels live in the calling thread's kept batch scratch (keep holds them
// when they are too large to be kept).
Tensor transposed_panels(const Tensor& xr, int64_t Bp, Tensor* keep) {
  const int64_t B = xr.size(0);
  const int64_t n = xr.size(1);
  const int64_t P = wzr_cpu::kGemmPanel;
  const int64_t panels = wzr_cpu::panel_count(Bp);
  float* buf = static_cast<float*>(
      thread_scratch(kBatchSlot, scratch_bytes({panels, n, P}, sizeof(float)), keep));
  const float* xp = xr.data_ptr<float>();
  // Panels handed out one at a time (at 512 rows the copies are a few
  // percent of the call).  Each panel row t gathers column t of the panel's
  // batch rows; the rows read stay in the first-level cache for the 16
  // columns of a cache line.  Padding columns are zeros.
  share_work(panels, 1, [&](const auto& take) {
    for (int64_t q = 0, q_end = 0; take(q, q_end);) {
      int64_t j0 = 0, w = 0;
      wzr_cpu::panel_span(q, Bp, &j0, &w);
      const int64_t real = std::max<int64_t>(0, std::min(w, B - j0));
      const float* src = xp + j0 * n;
      float* dst = buf + q * n * P;
      for (int64_t t = 0; t < n; ++t, dst += w) {
        for (int64_t i = 0; i < real; ++i) dst[i] = src[i * n + t];
        for (int64_t i = real; i < w; ++i) dst[i] = 0.0f;
      }
    }
  });
  return at::from_blob(buf, {panels * n * P}, at::TensorOptions().dtype(at::kFloat));
}

// fp32 path (Note [Decode-GEMM summation order] in wzr_gemm_cpu.h).  Threads
// take whole row blocks; within one, the depth slices run in order and every
// output is one chain over the columns, so no thread count changes a bit.
Tensor product_f32(const wzr_cpu::TierRecords& tier, const Tensor& xr, const uint16_t* p1, int R1,
                   const uint16_t* p2, int R2, float inv_rs2, int64_t m, int64_t n, float ws) {
  const SliceDecoder decode(tier, p1, R1, p2, R2, inv_rs2, n);
  const wzr_cpu::GemmKernels& gemm = decode.gemm;
  const int64_t B = xr.size(0);
  const int64_t Bp = (B + kGemmCols - 1) / kGemmCols * kGemmCols;
  // The batch transposed, padded with zero columns and cut into panels
  // (Note [Decode-GEMM summation order]).
  Tensor keep_xt;
  const Tensor xt = transposed_panels(xr, Bp, &keep_xt);
  const float* xtp = xt.data_ptr<float>();
  Tensor y = result_in(xr, m);
  float* yp = y.data_ptr<float>();

  // Row blocks are taken in groups: each depth slice of the whole group is
  // decoded into one float buffer (second-level cache), then the panel
  // kernel runs every panel of XT over all of its rows, so that a panel's
  // slice stays in the first-level cache while the group's weights stream
  // past it.  About 512 KiB of accumulators a group.
  const int64_t group = Bp <= 32 ? 1 : std::clamp<int64_t>((int64_t(1) << 17) / (32 * Bp), 1, 8);

  // Groups handed out one at a time (Note [Decode-GEMM summation order]:
  // the split changes no bit).
  share_work(m / 32, group, [&](const auto& take) {
    // Per-task scratch: one decoded block slice in half precision, the
    // group's slice in float, and the group's accumulators, 32 x Bp a block.
    Tensor half = at::empty({32 * kGemmDepth}, at::TensorOptions().dtype(at::kShort));
    Tensor wf = at::empty({group * 32 * kGemmDepth}, at::TensorOptions().dtype(at::kFloat));
    Tensor acc = at::empty({group * 32 * Bp}, at::TensorOptions().dtype(at::kFloat));
    uint16_t* hp = reinterpret_cast<uint16_t*>(half.data_ptr<int16_t>());
    float* wp = wf.data_ptr<float>();
    float* cp = acc.data_ptr<float>();
    for (int64_t g0 = 0, g1 = 0; take(g0, g1);) {
      for (int64_t k0 = 0; k0 < n; k0 += kGemmDepth) {
        const int64_t d = std::min(kGemmDepth, n - k0);  // a multiple of 64
        // Rows of the group one after the other, ldw = d.
        for (int64_t rb = g0; rb < g1; ++rb) decode(rb, k0, d, hp, wp + (rb - g0) * 32 * d);
        gemm.panel(wp, d, (g1 - g0) * 32, xtp, n * wzr_cpu::kGemmPanel, k0, Bp, d, cp, Bp, k0 == 0);
      }
      // y rows from the accumulator columns, 16 x 16 at a time so that the
      // 16 accumulator rows read stay in cache for all 16 batch rows.
      const int64_t rows = (g1 - g0) * 32;
      for (int64_t c0 = 0; c0 < B; c0 += 16) {
        const int64_t c1 = std::min(B, c0 + 16);
        for (int64_t r0 = 0; r0 < rows; r0 += 16)
          for (int64_t b = c0; b < c1; ++b) {
            float* yr = yp + b * m + g0 * 32;
            for (int64_t r = r0; r < r0 + 16; ++r) yr[r] = cp[r * Bp + b] * ws;
          }
      }
    }
  });
  return y;
}

// float32 path on the matrix units (Note [Matrix-unit float32 products] in
// wzr_gemm_cpu.h), single stage.  Returns an undefined tensor, having
// written nothing, when a batch value is outside the range the exact split
// covers; the caller then chooses again (Note [Layer path order]: the panel
// path).  Threads take groups of row
// blocks; every output is the same chain whatever the split.
Tensor product_amx(const wzr_cpu::TierRecords& tier, const wzr_cpu::AmxGemmKernels& amx,
                   const Tensor& xr, const uint16_t* p1, int R1, int64_t m, int64_t n, float ws) {
  const SliceDecoder decode(tier, p1, R1, nullptr, 0, 0.0f, n);
  const int64_t B = xr.size(0);
  const int64_t blocks = (B + 15) / 16;  // batch blocks of 16 rows
  const int64_t Bp = blocks * 16;
  const int64_t block_elems = 3 * 16 * n;  // bfloat16 tiles of one batch block
  Tensor keep_x;
  uint16_t* xp = static_cast<uint16_t*>(
      thread_scratch(kBatchSlot, scratch_bytes({blocks, block_elems}, sizeof(uint16_t)), &keep_x));
  const float* xsrc = xr.data_ptr<float>();
  std::atomic<bool> in_range{true};
  share_work(blocks, 1, [&](const auto& take) {
    for (int64_t q = 0, q_end = 0; take(q, q_end);) {
      const int64_t rows = std::clamp<int64_t>(B - 16 * q, 0, 16);
      const float* src = rows > 0 ? xsrc + 16 * q * n : xsrc;
      if (!amx.pack_x(src, n, rows, n, xp + q * block_elems))
        in_range.store(false, std::memory_order_relaxed);
    }
  });
  if (!in_range.load()) return Tensor();
  Tensor y = result_in(xr, m);
  float* yp = y.data_ptr<float>();

  // A group's weights are decoded kGemmDepth columns at a time into their
  // two bfloat16 parts (second-level cache) and multiplied with every batch
  // block; a block pair's tiles for those columns (24 KiB) stay in the
  // first-level cache while the group's rows pass.  About 1 MiB of
  // accumulators a group.
  const int64_t group = std::clamp<int64_t>((int64_t(1) << 20) / (32 * Bp * 8), 1, 8);
  const int64_t wcount = group * 32 * kGemmDepth;
  const int64_t ccount = group * 32 * Bp;
  const size_t bytes = scratch_bytes({32 * kGemmDepth + 2 * wcount}, sizeof(uint16_t)) +
                       scratch_bytes({2, ccount}, sizeof(float));
  share_work(m / 32, group, [&](const auto& take) {
    Tensor keep;
    uint16_t* hp = static_cast<uint16_t*>(thread_scratch(kTaskSlot, bytes, &keep));
    uint16_t* wh = hp + 32 * kGemmDepth;  // 64-byte aligned: 32 * kGemmDepth halves
    uint16_t* wl = wh + wcount;
    float* cm = reinterpret_cast<float*>(wl + wcount);
    float* cs = cm + ccount;
    for (int64_t g0 = 0, g1 = 0; take(g0, g1);) {
      const int64_t slabs = (g1 - g0) * 2;
      for (int64_t k0 = 0; k0 < n; k0 += kGemmDepth) {
        const int64_t d = std::min(kGemmDepth, n - k0);  // a multiple of 64
        for (int64_t rb = g0; rb < g1; ++rb) {
          decode.halves1(rb, k0, d, hp);
          amx.split_w(hp, 32, d, wh + (rb - g0) * 32 * d, wl + (rb - g0) * 32 * d);
        }
        amx.accumulate(wh, wl, slabs, xp + (k0 / 32) * 3 * 512, block_elems, d / 32, blocks, cm, cs,
                       k0 == 0);
      }
      amx.store_rows(cm, cs, slabs, blocks, B, ws, yp + g0 * 32, m);
    }
  });
  return y;
}

// Note [One-thread slice products]
// torch's bfloat16 product plans its blocking, and with it the order in which
// it sums, for the number of threads it may use, and inside our parallel
// region it may believe it has all of them although it runs on one.  Each
// slice product therefore runs with the thread limit set to one for its
// task, so that it is planned, and summed, the same way whatever the number
// of threads of the call; the limit is restored afterwards (outside a
// parallel region the task is the caller's own thread).
class OneThreadProducts {
 public:
#ifdef _OPENMP
  OneThreadProducts() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneThreadProducts() { omp_set_num_threads(saved_); }

 private:
  int saved_;
#endif
};

// bfloat16 path for the "medium" float32 matmul precision: each slice of
// bf16_slice_rows(n) rows is decoded straight to bfloat16 (each weight the
// nearest bfloat16 of its float value, the residual stage added in float)
// and multiplied with the bfloat16 batch by torch's matrix product, which
// rounds its result to bfloat16; the float output is that times the scale.
// The product is taken as W_slice . x^T: W in its natural row-major layout
// is the operand torch's product reads as it is, so only the small batch is
// rearranged for it (the other way round, x . W_slice^T, it would
// rearrange every weight of the slice, every call).
Tensor product_bf16(const wzr_cpu::TierRecords& tier, const Tensor& xr, const uint16_t* p1, int R1,
                    const uint16_t* p2, int R2, float inv_rs2, int64_t m, int64_t n, float ws) {
  const SliceDecoder decode(tier, p1, R1, p2, R2, inv_rs2, n);
  const wzr_cpu::GemmKernels& gemm = decode.gemm;
  const int64_t B = xr.size(0);
  const auto bf16 = at::TensorOptions().dtype(at::kBFloat16);
  // The batch in bfloat16 (kept scratch), rows shared among the threads.
  Tensor keep_x;
  uint16_t* xbp = static_cast<uint16_t*>(
      thread_scratch(kBatchSlot, scratch_bytes({B, n}, sizeof(uint16_t)), &keep_x));
  const float* xp = xr.data_ptr<float>();
  share_rows(B, n, [&](int64_t b0, int64_t b1) {
    gemm.to_bf16(xp + b0 * n, xbp + b0 * n, (b1 - b0) * n);
  });
  const Tensor xb = at::from_blob(xbp, {B, n}, bf16);
  Tensor y = result_in(xr, m);
  float* yp = y.data_ptr<float>();
  const int64_t slice_rows = bf16_slice_rows(n);
  const int64_t slices = (m + slice_rows - 1) / slice_rows;
  // Per task: the halves of one block slice (two stages), the weight slice
  // and its product, all in bfloat16.
  const int64_t halves = 2 * 32 * kGemmDepth;
  const int64_t wcount = slice_rows * n;
  const int64_t pcount = B * slice_rows;
  const size_t bytes = scratch_bytes({halves + wcount + pcount}, sizeof(uint16_t));

  // Slices handed out one at a time (each output depends on its slice only).
  share_work(slices, 1, [&](const auto& take) {
    const OneThreadProducts one_thread;  // Note [One-thread slice products]
    Tensor keep;
    uint16_t* hp = static_cast<uint16_t*>(thread_scratch(kTaskSlot, bytes, &keep));
    uint16_t* bp = hp + halves;
    uint16_t* pp = bp + wcount;
    for (int64_t s = 0, s_end = 0; take(s, s_end);) {
      const int64_t r0 = s * slice_rows;
      const int64_t rows = std::min(slice_rows, m - r0);
      decode.bf16_slice(r0, rows, hp, bp);
      // (W_slice . x^T)^T into the slice's columns of y, scaled.
      const Tensor wb = at::from_blob(bp, {rows, n}, bf16);
      Tensor prod = at::from_blob(pp, {rows, B}, bf16);
      at::mm_out(prod, wb, xb.t());
      gemm.from_bf16_t(pp, rows, B, ws, yp + r0, m);
    }
  });
  return y;
}

// bfloat16 path on the matrix units: the weights and the batch rounded to
// bfloat16 as in product_bf16, multiplied by tile products (exact products,
// float32 sums in column order), but the float32 sums are kept: no
// rounding of the product to bfloat16.  The weights are decoded kGemmDepth
// columns at a time for groups of up to 8 row blocks; a block pair's batch
// tiles for those columns (8 KiB) stay in the first-level cache while the
// group's rows pass.  Every output is one chain over the columns, the same
// for every thread count.
Tensor product_bf16_amx(const wzr_cpu::TierRecords& tier, const wzr_cpu::AmxGemmKernels& amx,
                        const Tensor& xr, const uint16_t* p1, int R1, const uint16_t* p2, int R2,
                        float inv_rs2, int64_t m, int64_t n, float ws) {
  const SliceDecoder decode(tier, p1, R1, p2, R2, inv_rs2, n);
  const int64_t B = xr.size(0);
  const int64_t blocks = (B + 15) / 16;  // batch blocks of 16 rows
  const int64_t Bp = blocks * 16;
  const int64_t block_elems = 16 * n;
  // The batch in bfloat16, then in tiles, block by block (kept scratch).
  Tensor keep_x;
  uint16_t* xbp = static_cast<uint16_t*>(thread_scratch(
      kBatchSlot, scratch_bytes({B * n + blocks * block_elems}, sizeof(uint16_t)), &keep_x));
  uint16_t* xp = xbp + (B * n + 31) / 32 * 32;  // 64-byte aligned
  const float* xsrc = xr.data_ptr<float>();
  share_work(blocks, 1, [&](const auto& take) {
    for (int64_t q = 0, q_end = 0; take(q, q_end);) {
      const int64_t rows = std::clamp<int64_t>(B - 16 * q, 0, 16);
      if (rows > 0) decode.gemm.to_bf16(xsrc + 16 * q * n, xbp + 16 * q * n, rows * n);
      amx.pack_bf16(rows > 0 ? xbp + 16 * q * n : xbp, n, rows, n, xp + q * block_elems);
    }
  });
  Tensor y = result_in(xr, m);
  float* yp = y.data_ptr<float>();

  const int64_t group = std::clamp<int64_t>((int64_t(1) << 20) / (32 * Bp * 4), 1, 8);
  const int64_t wcount = group * 32 * kGemmDepth;
  const int64_t ccount = group * 32 * Bp;
  const size_t bytes = scratch_bytes({2 * 32 * kGemmDepth + wcount}, sizeof(uint16_t)) +
                       scratch_bytes({ccount}, sizeof(float));
  share_work(m / 32, group, [&](const auto& take) {
    Tensor keep;
    uint16_t* hp = static_cast<uint16_t*>(thread_scratch(kTaskSlot, bytes, &keep));
    uint16_t* wb = hp + 2 * 32 * kGemmDepth;  // 64-byte aligned
    float* cp = reinterpret_cast<float*>(wb + wcount);
    for (int64_t g0 = 0, g1 = 0; take(g0, g1);) {
      const int64_t slabs = (g1 - g0) * 2;
      for (int64_t k0 = 0; k0 < n; k0 += kGemmDepth) {
        const int64_t d = std::min(kGemmDepth, n - k0);  // a multiple of 64
        for (int64_t rb = g0; rb < g1; ++rb)
          decode.bf16_block(rb, k0, d, hp, wb + (rb - g0) * 32 * d, d);
        amx.accumulate_bf16(wb, d, slabs, xp + (k0 / 32) * 512, block_elems, d / 32, blocks, cp,
                            k0 == 0);
      }
      amx.store_rows(cp, nullptr, slabs, blocks, B, ws, yp + g0 * 32, m);
    }
  });
  return y;
}

}  // namespace

Tensor dense_linear_product(const wzr_cpu::TierRecords& tier, const LayerCall& call, LayerPath path,
                            const Tensor& xr, const Tensor& packed1, int R1, const Tensor& packed2,
                            int R2, double inv_rs2, int64_t m, int64_t n, double wscale) {
  const uint16_t* p1 = words_of(packed1);
  const uint16_t* p2 = packed2.defined() ? words_of(packed2) : nullptr;
  const float irs2 = static_cast<float>(inv_rs2);
  const float ws = static_cast<float>(wscale);
  switch (path) {
    case LayerPath::kBf16Units:
      return product_bf16_amx(tier, *call.units, xr, p1, R1, p2, R2, irs2, m, n, ws);
    case LayerPath::kBf16: return product_bf16(tier, xr, p1, R1, p2, R2, irs2, m, n, ws);
    case LayerPath::kF32Units: return product_amx(tier, *call.units, xr, p1, R1, m, n, ws);
    case LayerPath::kF32Panels: return product_f32(tier, xr, p1, R1, p2, R2, irs2, m, n, ws);
    case LayerPath::kMatvec:
    case LayerPath::kMatmul: break;
  }
  TORCH_CHECK(false, "internal error: ", layer_path_name(path), " is not a decode-GEMM path");
}

}  // namespace wzr_ops
