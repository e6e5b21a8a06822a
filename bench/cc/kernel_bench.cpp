// Single-thread throughput of the trellis kernels, one set per tier.
//
// Benchmarks are registered at run time over tier x R x decode variant, with
// names of the form <op>/<tier>/R<bits>/<variant>:
//
//   decode/<tier>/<variant>        state -> float decode over a large array
//   decompress/<tier>/R<b>/<var>   packed -> fp16 matrix, 4096 x 4096 (64-byte
//                                  aligned output, as torch allocates)
//   storefill/stream|plain         the store bound of decompress: the same
//                                  32 MiB of halves written and nothing else
//   matvec/<tier>/R<b>/<var>       y = W x, 4096 x 4096
//   matmul/<tier>/R<b>/<var>       Y = X W^T with 8 input rows, 4096 x 4096
//   slicedecode/<tier>/R<b>        the decode half of the decode-GEMM path:
//                                  32 x 128 slices decoded to fp32 in cache
//                                  (straight, or to halves and widened),
//                                  4096 x 4096
//   gemmpanel/<tier>/B<n>          the multiply half: the panel kernel over
//                                  4096 x 4096 weights (one cached slice
//                                  reused), n batch columns; MAC/s
//   decodegemm/<tier>/R<b>/B<n>    both, as the operation layer runs them
//                                  on one thread (arithmetic decode)
//   amxtile/f32|bf16/B<n>          where the processor has matrix units, the
//                                  multiply half on them: float32 products
//                                  from exact bfloat16 splits, or plain
//                                  bfloat16 ones ("medium" precision), over
//                                  4096 x 4096 weights (one cached group of
//                                  256 rows by 128 columns reused), n batch
//                                  rows; MAC/s
//   fht/<tier>/<n>/<bs>            the Hadamard transform of 256 rows of n
//                                  in blocks of bs (bs = 4^k: scaled by a
//                                  multiply, otherwise by a division; 128 is
//                                  the layer's default); items are floats
//                                  transformed per second
//
// Counters: items_per_second is weights (or states) decoded per second;
// bytes_per_second is packed weight data streamed per second; matmul also
// reports MAC/s, multiply-adds per second (B * m * k per iteration).
//
// The tiers are those of the registry (wzr_cpu::g_tiers).  The scalar tier
// ignores the decode variant (it always reads the tables), so its kernels are
// registered once, under "lut".  Decode rows time each tier's decode probe;
// the scalar tier's are the plain per-state loops a scalar kernel runs: a
// g_lut32 load ("lut") and the value code computed inline ("arith").
//
// A tier of the build that this processor lacks is listed as a single
// skipped entry so that its absence shows.
//
// Everything runs on the calling thread: the kernels are called directly
// over the whole block range, without the operation layer's thread split.

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "wzr_fht_cpu.h"
#include "wzr_gemm_cpu.h"
#include "wzr_trellis_cpu.h"

namespace {

using wzr_cpu::Kernels;
using wzr_cpu::TierInfo;
using wzr_cpu::TierProbes;

constexpr int64_t kM = 4096;
constexpr int64_t kK = 4096;
constexpr int64_t kBatch = 8;
constexpr int64_t kDecodeStates = int64_t(1) << 20;  // 4 MiB of states, 4 MiB of floats

struct VariantInfo {
  wzr_cpu::DecodeVariant variant;
  const char* name;
};

const VariantInfo kVariants[] = {{wzr_cpu::DECODE_ARITH, "arith"}, {wzr_cpu::DECODE_LUT, "lut"}};

// Inputs shared by every benchmark, built once with fixed seeds.  Random
// 16-bit words are a valid packed matrix at any R.
struct Inputs {
  std::vector<uint16_t> packed[5];  // indexed by R (2 and 4 used)
  std::vector<float> x;             // kBatch rows of kK values
  std::vector<uint32_t> states;     // kDecodeStates 16-bit states
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::mt19937 gen(20240611u);
    std::uniform_int_distribution<uint32_t> word(0, 0xFFFF);
    for (int R : {2, 4}) {
      r.packed[R].resize(size_t(kM * kK * R / 16));
      for (auto& w : r.packed[R]) w = uint16_t(word(gen));
    }
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    r.x.resize(size_t(kBatch * kK));
    for (auto& v : r.x) v = val(gen);
    r.states.resize(size_t(kDecodeStates));
    for (auto& s : r.states) s = word(gen);
    return r;
  }();
  return in;
}

double packed_bytes(int R) { return double(kM) * double(kK) * R / 8.0; }

void set_rates(benchmark::State& state, double weights_per_iter, double bytes_per_iter) {
  const double it = double(state.iterations());
  state.SetItemsProcessed(int64_t(it * weights_per_iter));
  state.SetBytesProcessed(int64_t(it * bytes_per_iter));
}

// A 64-byte aligned buffer of n elements, as torch allocates tensors (row
// stores of 64 bytes then never straddle two cache lines, whatever the heap
// hands out).
template <class T>
struct Aligned {
  std::vector<T> store;
  T* data;
  explicit Aligned(size_t n) : store(n + 64 / sizeof(T)) {
    const auto addr = reinterpret_cast<uintptr_t>(store.data());
    data = store.data() + ((64 - addr % 64) % 64) / sizeof(T);
  }
};
using AlignedHalves = Aligned<uint16_t>;

void bm_decompress(benchmark::State& state, const Kernels* k, wzr_cpu::DecodeVariant v, int R) {
  const Inputs& in = inputs();
  AlignedHalves W(static_cast<size_t>(kM * kK));
  wzr_cpu::g_decode_variant = v;
  for (auto _ : state) {
    k->decompress(in.packed[R].data(), W.data, kM, kK, R);
    benchmark::DoNotOptimize(W.data);
    benchmark::ClobberMemory();
  }
  set_rates(state, double(kM * kK), packed_bytes(R));
}

// The store bound of decompress: the same 4096 x 4096 halves (32 MiB)
// written by 16-byte non-temporal stores ("stream") or ordinary stores
// ("plain") and nothing else; items are halves per second.
void bm_storefill(benchmark::State& state, bool stream) {
  const size_t n = size_t(kM * kK);
  AlignedHalves W(n);
  const __m128i v = _mm_set1_epi16(0x3C00);
  for (auto _ : state) {
    auto* p = reinterpret_cast<__m128i*>(W.data);
    if (stream) {
      for (size_t i = 0; i < n / 8; ++i) _mm_stream_si128(p + i, v);
      _mm_sfence();
    } else {
      for (size_t i = 0; i < n / 8; ++i) _mm_store_si128(p + i, v);
    }
    benchmark::DoNotOptimize(W.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2);
}

// The input rows as the operation layer passes them to matvec and matmul:
// arranged once per call when the tier arranges its input (Note [Arranged
// input]), in a 64-byte aligned buffer as torch allocates it.  The
// arrangement is timed with the product, as the operation layer runs it.
struct KernelInput {
  Aligned<float> buf;
  KernelInput(const Kernels* k, int64_t B)
      : buf(size_t(k->arrange_input ? k->arranged_floats(B, kK) : 0)) {}
  const float* prepare(const Kernels* k, const float* x, int64_t B) {
    if (!k->arrange_input) return x;
    k->arrange_input(x, B, kK, buf.data);
    return buf.data;
  }
};

void bm_matvec(benchmark::State& state, const Kernels* k, wzr_cpu::DecodeVariant v, int R) {
  const Inputs& in = inputs();
  std::vector<float> y(static_cast<size_t>(kM));
  KernelInput xin(k, 1);
  wzr_cpu::g_decode_variant = v;
  for (auto _ : state) {
    const float* x = xin.prepare(k, in.x.data(), 1);
    k->matvec(in.packed[R].data(), x, y.data(), kM, kK, R, 1.0f, false, 0, kM / 32);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  set_rates(state, double(kM * kK), packed_bytes(R));
}

void bm_matmul(benchmark::State& state, const Kernels* k, wzr_cpu::DecodeVariant v, int R) {
  const Inputs& in = inputs();
  std::vector<float> y(static_cast<size_t>(kBatch * kM));
  KernelInput xin(k, kBatch);
  wzr_cpu::g_decode_variant = v;
  for (auto _ : state) {
    const float* x = xin.prepare(k, in.x.data(), kBatch);
    k->matmul(in.packed[R].data(), x, y.data(), kBatch, kM, kK, R, 1.0f, false, 0, kM / 32);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  set_rates(state, double(kM * kK), packed_bytes(R));
  state.counters["MAC/s"] = benchmark::Counter(double(state.iterations()) * kBatch * kM * kK,
                                               benchmark::Counter::kIsRate);
}

void bm_decode_probe(benchmark::State& state, const TierProbes* p, bool arith) {
  const Inputs& in = inputs();
  std::vector<float> out(static_cast<size_t>(kDecodeStates));
  for (auto _ : state) {
    p->decode(in.states.data(), kDecodeStates, arith, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDecodeStates);
}

// Transposed batch in panels (Note [Decode-GEMM summation order]), zero
// beyond the real rows.
std::vector<float> batch_panels(int64_t B) {
  std::vector<float> xt(size_t(wzr_cpu::panel_count(B) * kK * wzr_cpu::kGemmPanel), 0.0f);
  for (size_t i = 0; i < xt.size(); ++i) xt[i] = float(int(i % 97) - 48) / 64.0f;
  return xt;
}

// One 32 x D slice to floats as the operation layer decodes it: straight to
// float where the tier can, otherwise to halves and widened.
void decode_slice(const Kernels* k, const wzr_cpu::GemmKernels* g, const uint16_t* src, uint16_t* h,
                  float* w, int64_t D, int R) {
  if (k->decompress_f32 != nullptr) {
    k->decompress_f32(src, w, 32, D, D, R);
  } else {
    k->decompress(src, h, 32, D, R);
    g->widen(h, w, 32 * D);
  }
}

// The decode half: every 32 x kGemmDepth slice decoded to floats.
void bm_slicedecode(benchmark::State& state, const TierInfo* t, int R) {
  const Inputs& in = inputs();
  const Kernels* k = t->kernels();
  const wzr_cpu::GemmKernels* g = t->gemm();
  const int64_t D = wzr_cpu::kGemmDepth;
  Aligned<uint16_t> h(size_t(32 * D));
  Aligned<float> w(size_t(32 * D));
  wzr_cpu::g_decode_variant = wzr_cpu::DECODE_ARITH;
  const int64_t row_words = (kK / 32) * 64 * R, slice_words = (D / 32) * 64 * R;
  for (auto _ : state) {
    for (int64_t rb = 0; rb < kM / 32; ++rb)
      for (int64_t k0 = 0; k0 < kK; k0 += D) {
        decode_slice(k, g, in.packed[R].data() + rb * row_words + (k0 / D) * slice_words, h.data,
                     w.data, D, R);
        benchmark::DoNotOptimize(w.data);
      }
    benchmark::ClobberMemory();
  }
  set_rates(state, double(kM * kK), packed_bytes(R));
}

// The multiply half alone: the panel kernel over a whole matrix's worth of
// slices, one cached slice of weights reused.
void bm_gemmpanel(benchmark::State& state, const TierInfo* t, int64_t B) {
  const wzr_cpu::GemmKernels* g = t->gemm();
  const int64_t D = wzr_cpu::kGemmDepth;
  const int64_t Bp = (B + wzr_cpu::kGemmCols - 1) / wzr_cpu::kGemmCols * wzr_cpu::kGemmCols;
  const std::vector<float> xt = batch_panels(Bp);
  std::vector<float> w(size_t(32 * D), 0.5f), c(size_t(32 * Bp));
  for (auto _ : state) {
    for (int64_t rb = 0; rb < kM / 32; ++rb)
      for (int64_t k0 = 0; k0 < kK; k0 += D)
        g->panel(w.data(), D, 32, xt.data(), kK * wzr_cpu::kGemmPanel, k0, Bp, D, c.data(), Bp,
                 k0 == 0);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  set_rates(state, double(kM * kK), 0.0);
  state.counters["MAC/s"] =
      benchmark::Counter(double(state.iterations()) * Bp * kM * kK, benchmark::Counter::kIsRate);
}

// Both halves as the operation layer runs them for one thread.
void bm_decodegemm(benchmark::State& state, const TierInfo* t, int R, int64_t B) {
  const Inputs& in = inputs();
  const Kernels* k = t->kernels();
  const wzr_cpu::GemmKernels* g = t->gemm();
  const int64_t D = wzr_cpu::kGemmDepth;
  const int64_t Bp = (B + wzr_cpu::kGemmCols - 1) / wzr_cpu::kGemmCols * wzr_cpu::kGemmCols;
  const std::vector<float> xt = batch_panels(Bp);
  const int64_t group = Bp <= 32 ? 1 : std::clamp<int64_t>((int64_t(1) << 17) / (32 * Bp), 1, 8);
  Aligned<uint16_t> h(size_t(32 * D));
  Aligned<float> w(size_t(group * 32 * D));
  std::vector<float> c(size_t(group * 32 * Bp)), y(size_t(Bp * kM));
  wzr_cpu::g_decode_variant = wzr_cpu::DECODE_ARITH;
  const int64_t row_words = (kK / 32) * 64 * R, slice_words = (D / 32) * 64 * R;
  for (auto _ : state) {
    for (int64_t g0 = 0; g0 < kM / 32; g0 += group) {
      const int64_t g1 = std::min(kM / 32, g0 + group);
      for (int64_t k0 = 0; k0 < kK; k0 += D) {
        for (int64_t rb = g0; rb < g1; ++rb) {
          decode_slice(k, g, in.packed[R].data() + rb * row_words + (k0 / D) * slice_words, h.data,
                       w.data + (rb - g0) * 32 * D, D, R);
        }
        g->panel(w.data, D, (g1 - g0) * 32, xt.data(), kK * wzr_cpu::kGemmPanel, k0, Bp, D,
                 c.data(), Bp, k0 == 0);
      }
      for (int64_t rb = g0; rb < g1; ++rb)
        for (int64_t b = 0; b < B; ++b)
          for (int64_t r = 0; r < 32; ++r)
            y[size_t(b * kM + rb * 32 + r)] = c[size_t(((rb - g0) * 32 + r) * Bp + b)];
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  set_rates(state, double(kM * kK), packed_bytes(R));
  state.counters["MAC/s"] =
      benchmark::Counter(double(state.iterations()) * B * kM * kK, benchmark::Counter::kIsRate);
}

double stat_min(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}
double stat_max(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// Every benchmark: real (wall) time in milliseconds, plus min and max over
// repetitions when --benchmark_repetitions is given, so the noise shows.
benchmark::internal::Benchmark* common(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", stat_min)
      ->ComputeStatistics("max", stat_max);
}

// The block-diagonal transform as the fused layer runs it on one thread.
void bm_fht(benchmark::State& state, const TierInfo* t, int64_t n, int64_t bs) {
  const int64_t rows = 256;
  std::vector<float> x(size_t(rows * n));
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i % 97) - 48) / 64.0f;
  std::vector<int32_t> meta;
  for (int64_t off = 0; off < n; off += bs)
    meta.insert(meta.end(), {int32_t(off), int32_t(bs), 0, 0});
  for (auto _ : state) {
    t->fht()->blockdiag_rows(x.data(), rows, n, meta.data(), int64_t(meta.size() / 4));
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  set_rates(state, double(rows * n), 0.0);
}

void register_tier(const TierInfo& t) {
  const std::string tn = t.name;
  if (!wzr_cpu::tier_available(t.tier)) {
    benchmark::RegisterBenchmark(("unavailable/" + tn).c_str(), [](benchmark::State& st) {
      st.SkipWithError("tier not supported by this processor");
      for (auto _ : st) {
      }
    })->Iterations(1);
    return;
  }
  const Kernels* k = t.kernels();
  const bool scalar = (t.tier == wzr_cpu::TIER_SCALAR);

  for (const VariantInfo& v : kVariants) {
    const std::string name = "decode/" + tn + "/" + v.name;
    const bool arith = (v.variant == wzr_cpu::DECODE_ARITH);
    common(benchmark::RegisterBenchmark(name.c_str(), bm_decode_probe, t.probes(), arith));
  }

  for (int R : {2, 4}) {
    for (const VariantInfo& v : kVariants) {
      if (scalar && v.variant != wzr_cpu::DECODE_LUT) continue;
      const std::string suffix = "/" + tn + "/R" + std::to_string(R) + "/" + v.name;
      common(benchmark::RegisterBenchmark(("decompress" + suffix).c_str(), bm_decompress, k,
                                          v.variant, R));
      common(benchmark::RegisterBenchmark(("matvec" + suffix).c_str(), bm_matvec, k, v.variant, R));
      common(benchmark::RegisterBenchmark(("matmul" + suffix).c_str(), bm_matmul, k, v.variant, R));
    }
  }

  // Decode-GEMM path (the scalar tier only at the smallest batch: it is slow).
  common(
      benchmark::RegisterBenchmark(("slicedecode/" + tn + "/R2").c_str(), bm_slicedecode, &t, 2));
  for (int64_t B : {16, 64, 512}) {
    if (scalar && B > 16) continue;
    const std::string b = "/B" + std::to_string(B);
    common(benchmark::RegisterBenchmark(("gemmpanel/" + tn + b).c_str(), bm_gemmpanel, &t, B));
    common(benchmark::RegisterBenchmark(("decodegemm/" + tn + "/R2" + b).c_str(), bm_decodegemm, &t,
                                        2, B));
  }
  for (const auto& [n, bs] : {std::pair<int64_t, int64_t>{4096, 128}, {4096, 4096}, {8192, 8192}})
    common(benchmark::RegisterBenchmark(
        ("fht/" + tn + "/" + std::to_string(n) + "/" + std::to_string(bs)).c_str(), bm_fht, &t, n,
        bs));
}

bool has_flag(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
  return false;
}

// The multiply half on the matrix units, as the operation layer runs it for
// one thread: groups of 8 row blocks, 128 columns a call.
void bm_amxtile(benchmark::State& state, bool bf16, int64_t B) {
  const wzr_cpu::AmxGemmKernels* amx = wzr_cpu::amx_gemm();
  const int64_t D = wzr_cpu::kGemmDepth, group = 8;
  const int64_t blocks = (B + 15) / 16;
  const int64_t block_elems = (bf16 ? 1 : 3) * 16 * kK;
  Aligned<uint16_t> xp(size_t(blocks * block_elems));
  std::vector<float> x(size_t(16 * kK), 0.75f);
  std::vector<uint16_t> xb(size_t(16 * kK), 0x3F40);
  for (int64_t q = 0; q < blocks; ++q) {
    if (bf16) amx->pack_bf16(xb.data(), kK, 16, kK, xp.data + q * block_elems);
    else amx->pack_x(x.data(), kK, 16, kK, xp.data + q * block_elems);
  }
  std::vector<uint16_t> h(size_t(32 * D), 0x3C00);  // binary16 1.0
  Aligned<uint16_t> wh(size_t(group * 32 * D)), wl(size_t(group * 32 * D));
  for (int64_t rb = 0; rb < group; ++rb)
    amx->split_w(h.data(), 32, D, wh.data + rb * 32 * D, wl.data + rb * 32 * D);
  Aligned<float> cm(size_t(group * 32 * blocks * 16)), cs(size_t(group * 32 * blocks * 16));
  for (auto _ : state) {
    for (int64_t g0 = 0; g0 < kM / 32; g0 += group)
      for (int64_t k0 = 0; k0 < kK; k0 += D) {
        if (bf16)
          amx->accumulate_bf16(wh.data, D, group * 2, xp.data + (k0 / 32) * 512, block_elems,
                               D / 32, blocks, cm.data, k0 == 0);
        else
          amx->accumulate(wh.data, wl.data, group * 2, xp.data + (k0 / 32) * 1536, block_elems,
                          D / 32, blocks, cm.data, cs.data, k0 == 0);
      }
    benchmark::DoNotOptimize(cm.data);
    benchmark::ClobberMemory();
  }
  set_rates(state, double(kM * kK), 0.0);
  state.counters["MAC/s"] =
      benchmark::Counter(double(state.iterations()) * B * kM * kK, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  wzr_cpu::init_lut();
  for (const TierInfo& t : wzr_cpu::g_tiers) register_tier(t);
  common(benchmark::RegisterBenchmark("storefill/stream", bm_storefill, true));
  common(benchmark::RegisterBenchmark("storefill/plain", bm_storefill, false));
  if (wzr_cpu::amx_gemm() != nullptr)
    for (const bool bf16 : {false, true})
      for (int64_t B : {16, 64, 512})
        common(benchmark::RegisterBenchmark(
            ((bf16 ? "amxtile/bf16/B" : "amxtile/f32/B") + std::to_string(B)).c_str(), bm_amxtile,
            bf16, B));

  // Defaults that make the noise of a shared machine visible: three
  // repetitions, shown as their aggregates (median, min, max, ...).  Either
  // flag given on the command line wins.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3";
  std::string aggr = "--benchmark_display_aggregates_only=true";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(&reps[0]);
  if (!has_flag(argc, argv, "--benchmark_display_aggregates_only") &&
      !has_flag(argc, argv, "--benchmark_report_aggregates_only"))
    args.push_back(&aggr[0]);
  int nargs = int(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = nargs;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("matrix", std::to_string(kM) + "x" + std::to_string(kK));
  benchmark::AddCustomContext("matmul_batch", std::to_string(kBatch));
  benchmark::AddCustomContext("threads", "1 (kernels called directly)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Restore the default so that nothing downstream inherits a forced variant.
  wzr_cpu::g_decode_variant = wzr_cpu::DECODE_AUTO;
  return 0;
}
