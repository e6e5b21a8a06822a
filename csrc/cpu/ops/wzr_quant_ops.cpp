// Operations of the trellis quantiser (torch.ops.wzr quantize_trellis,
// quantize_trellis_with_error, quantize_trellis_tiles, pack_trellis_streams;
// schemas in wzr_op_table.cpp).
//
// Checks run in a fixed order with fixed messages, the same in the Meta
// kernels as far as they do not read values; tiles are shared out to
// ATen's threads one at a time, each task owning one scratch buffer.  Every
// tile is searched independently, so results do not depend on the thread
// count.
#include <ATen/Parallel.h>
#include <torch/library.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "wzr_checks.h"
#include "wzr_quant_cpu.h"
#include "wzr_work_share.h"

namespace {

using at::Tensor;

struct ScratchDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<void, ScratchDeleter> make_scratch(int R) {
  const size_t bytes = (wzr_cpu::quant_scratch_bytes(R) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  TORCH_CHECK(p != nullptr, "cannot allocate ", bytes, " bytes of quantiser scratch");
  return std::unique_ptr<void, ScratchDeleter>(p);
}

void check_rate(int64_t R) {
  TORCH_CHECK(R >= 1 && R <= 4, "R (bits per weight) must be 1 to 4, got ", R);
}

void check_finite(const Tensor& t, const char* name) {
  TORCH_CHECK(at::isfinite(t).all().item<bool>(), name, " must hold only finite values");
}

// Searches n_tiles tiles; tile i's 256 targets (in state order) are given by
// gather(i, buf).  Writes 16*R stream words per tile and the decoded tile
// (row-major 16 x 16) when decoded is not null; returns per-tile squared
// errors in err (double, may be null).
template <class Gather>
void search_tiles(int64_t n_tiles, int R, const Gather& gather, uint16_t* words, float* decoded,
                  double* err) {
  wzr_cpu::init_quant_tables();
  const wzr_cpu::QuantKernels& kern = *wzr_cpu::active_records().quant;
  // One task per thread with its own scratch; the tiles are handed out one
  // at a time (each tile's words depend on that tile alone).
  wzr_ops::share_work(n_tiles, 1, [&](const auto& take) {
    auto scratch = make_scratch(R);
    float target[256];
    uint16_t states[256];
    for (int64_t t = 0, t_end = 0; take(t, t_end);) {
      gather(t, target);
      uint16_t* w = words + t * 16 * R;
      wzr_cpu::quant_search_circular(kern, target, 256, R, scratch.get(), w);
      // States of the stream, for the decoded values.
      for (int s = 0; s < 256; ++s) {
        uint32_t v = 0;
        for (int b = 0; b < 16; ++b) {
          const int64_t bit = (int64_t(R) * s + b) % (256 * R);
          v = (v << 1) | ((w[bit >> 4] >> (15 - (bit & 15))) & 1u);
        }
        states[s] = uint16_t(v);
      }
      double e = 0.0;
      for (int s = 0; s < 256; ++s) {
        const float val = wzr_cpu::g_lut32[states[s]];
        if (decoded != nullptr) decoded[t * 256 + wzr_cpu::tile_position(s)] = val;
        const double d = double(val) - double(target[s]);
        e += d * d;
      }
      if (err != nullptr) err[t] = e;
    }
  });
}

// The checks of a quantiser target that read no values, in order: device
// (CPU, or meta for the Meta kernels) and dtype, shape, R.
void check_target(const Tensor& target_in, int64_t R) {
  TORCH_CHECK(
      (target_in.device().is_cpu() || target_in.is_meta()) && target_in.scalar_type() == at::kFloat,
      "target must be a CPU fp32 tensor");
  TORCH_CHECK(target_in.dim() == 2, "target must be 2-D (m, k), got ", target_in.dim(),
              " dimensions");
  const int64_t m = target_in.size(0), k = target_in.size(1);
  TORCH_CHECK(m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0,
              "target needs m % 32 == 0 and k % 64 == 0 (both > 0), got (", m, ", ", k, ")");
  check_rate(R);
  wzr_ops::size_product({wzr_ops::tile_count(m, k), 16, R}, "the packed word count");
}

void check_tiles(const Tensor& tiles_in, int64_t R) {
  TORCH_CHECK(
      (tiles_in.device().is_cpu() || tiles_in.is_meta()) && tiles_in.scalar_type() == at::kFloat,
      "tiles must be a CPU fp32 tensor");
  TORCH_CHECK(tiles_in.dim() == 3 && tiles_in.size(1) == 16 && tiles_in.size(2) == 16,
              "tiles must be (T, 16, 16), got ", tiles_in.sizes());
  check_rate(R);
}

void check_words(const Tensor& words_in, int64_t m, int64_t k) {
  TORCH_CHECK(
      (words_in.device().is_cpu() || words_in.is_meta()) && words_in.scalar_type() == at::kShort,
      "words must be a CPU int16 tensor");
  TORCH_CHECK(words_in.dim() == 2 && words_in.size(1) % 16 == 0 && words_in.size(1) >= 16 &&
                  words_in.size(1) <= 64,
              "words must be (T, 16*R) with R 1 to 4, got ", words_in.sizes());
  TORCH_CHECK(m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0,
              "pack_trellis_streams needs m % 32 == 0 and k % 64 == 0 (both > 0), got (", m, ", ",
              k, ")");
  const int64_t n_tiles = wzr_ops::tile_count(m, k);
  TORCH_CHECK(words_in.size(0) == n_tiles, "words must have (m/16)*(k/16) = ", n_tiles,
              " rows, got ", words_in.size(0));
}

std::tuple<Tensor, Tensor> quantize_with_error(const Tensor& target_in, int64_t R) {
  at::NoGradGuard no_grad;
  check_target(target_in, R);
  const int64_t m = target_in.size(0), k = target_in.size(1);
  const Tensor target = target_in.resolve_neg().resolve_conj().contiguous();
  check_finite(target, "target");
  const int r = int(R);
  const int64_t tiles_k = k / 16;
  const int64_t n_tiles = wzr_ops::tile_count(m, k);
  std::vector<uint16_t> words(
      size_t(wzr_ops::size_product({n_tiles, 16, R}, "the packed word count")));
  std::vector<double> err(static_cast<size_t>(n_tiles));
  const float* tp = target.data_ptr<float>();
  int pos[256];
  for (int s = 0; s < 256; ++s) pos[s] = wzr_cpu::tile_position(s);
  search_tiles(
      n_tiles, r,
      [&](int64_t t, float* out) {
        const float* base = tp + (t / tiles_k) * 16 * k + (t % tiles_k) * 16;
        for (int s = 0; s < 256; ++s) out[s] = base[(pos[s] >> 4) * k + (pos[s] & 15)];
      },
      words.data(), nullptr, err.data());
  Tensor packed = at::empty({n_tiles, 16 * R}, at::TensorOptions().dtype(at::kShort));
  wzr_cpu::pack_tile_streams(words.data(), m, k, r,
                             reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>()));
  double total = 0.0;
  for (double e : err) total += e;
  return {packed, at::scalar_tensor(total, at::TensorOptions().dtype(at::kDouble))};
}

Tensor quantize(const Tensor& target, int64_t R) {
  return std::get<0>(quantize_with_error(target, R));
}

std::tuple<Tensor, Tensor> quantize_tiles(const Tensor& tiles_in, int64_t R) {
  at::NoGradGuard no_grad;
  check_tiles(tiles_in, R);
  const Tensor tiles = tiles_in.resolve_neg().resolve_conj().contiguous();
  check_finite(tiles, "tiles");
  const int r = int(R);
  const int64_t n_tiles = tiles.size(0);
  Tensor words = at::empty({n_tiles, 16 * R}, at::TensorOptions().dtype(at::kShort));
  Tensor decoded = at::empty({n_tiles, 16, 16}, at::TensorOptions().dtype(at::kFloat));
  if (n_tiles == 0) return {words, decoded};
  const float* tp = tiles.data_ptr<float>();
  int pos[256];
  for (int s = 0; s < 256; ++s) pos[s] = wzr_cpu::tile_position(s);
  search_tiles(
      n_tiles, r,
      [&](int64_t t, float* out) {
        for (int s = 0; s < 256; ++s) out[s] = tp[t * 256 + pos[s]];
      },
      reinterpret_cast<uint16_t*>(words.data_ptr<int16_t>()), decoded.data_ptr<float>(), nullptr);
  return {words, decoded};
}

Tensor pack_streams(const Tensor& words_in, int64_t m, int64_t k) {
  at::NoGradGuard no_grad;
  check_words(words_in, m, k);
  const int64_t n_tiles = wzr_ops::tile_count(m, k);
  const Tensor words = words_in.contiguous();
  const int64_t R = words.size(1) / 16;
  Tensor packed = at::empty({n_tiles, 16 * R}, at::TensorOptions().dtype(at::kShort));
  wzr_cpu::pack_tile_streams(reinterpret_cast<const uint16_t*>(words.data_ptr<int16_t>()), m, k,
                             int(R), reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>()));
  return packed;
}

// Meta kernels for tracing: the checks of the CPU kernels that read no
// values, then the output shapes.
Tensor quantize_meta(const Tensor& target, int64_t R) {
  check_target(target, R);
  return at::empty({wzr_ops::tile_count(target.size(0), target.size(1)), 16 * R},
                   target.options().dtype(at::kShort));
}

std::tuple<Tensor, Tensor> quantize_with_error_meta(const Tensor& target, int64_t R) {
  return {quantize_meta(target, R), at::empty({}, target.options().dtype(at::kDouble))};
}

std::tuple<Tensor, Tensor> quantize_tiles_meta(const Tensor& tiles, int64_t R) {
  check_tiles(tiles, R);
  return {at::empty({tiles.size(0), 16 * R}, tiles.options().dtype(at::kShort)),
          at::empty({tiles.size(0), 16, 16}, tiles.options().dtype(at::kFloat))};
}

Tensor pack_streams_meta(const Tensor& words, int64_t m, int64_t k) {
  check_words(words, m, k);
  return at::empty({wzr_ops::tile_count(m, k), words.size(1)}, words.options());
}

}  // namespace

TORCH_LIBRARY_IMPL(wzr, CPU, m) {
  m.impl("quantize_trellis", &quantize);
  m.impl("quantize_trellis_with_error", &quantize_with_error);
  m.impl("quantize_trellis_tiles", &quantize_tiles);
  m.impl("pack_trellis_streams", &pack_streams);
}

TORCH_LIBRARY_IMPL(wzr, Meta, m) {
  m.impl("quantize_trellis", &quantize_meta);
  m.impl("quantize_trellis_with_error", &quantize_with_error_meta);
  m.impl("quantize_trellis_tiles", &quantize_tiles_meta);
  m.impl("pack_trellis_streams", &pack_streams_meta);
}
