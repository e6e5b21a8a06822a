#include "wzr_scratch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace wzr_ops {
namespace {

// Scratch kept by each thread from one call to the next, grown to the
// largest request: the bfloat16 batch, a product slice and its operands are
// megabytes, and fresh memory every call costs its page faults again.
// Requests above kKeptScratch, and requests that would take the scratch kept
// by all threads together above kKeptTotal (a machine with many threads),
// are served by a fresh tensor and not kept.
constexpr size_t kKeptScratch = size_t(32) << 20;
constexpr size_t kKeptTotal = size_t(512) << 20;

std::atomic<size_t> g_kept_bytes{0};

// Adds extra bytes to the kept total unless that would pass kKeptTotal.
bool reserve_kept(size_t extra) {
  size_t cur = g_kept_bytes.load();
  do {
    if (extra > kKeptTotal - std::min(cur, kKeptTotal)) return false;
  } while (!g_kept_bytes.compare_exchange_weak(cur, cur + extra));
  return true;
}

struct KeptScratch {
  void* p = nullptr;
  size_t bytes = 0;
  ~KeptScratch() {
    std::free(p);
    g_kept_bytes.fetch_sub(bytes);
  }
};

}  // namespace

void* thread_scratch(ScratchSlot slot, size_t bytes, at::Tensor* keep) {
  thread_local KeptScratch kept[2];
  KeptScratch& s = kept[slot];
  if (bytes <= s.bytes) return s.p;
  const size_t rounded = (bytes + 63) / 64 * 64;
  if (bytes > kKeptScratch || !reserve_kept(rounded - s.bytes)) {
    *keep = at::empty({int64_t(bytes)}, at::TensorOptions().dtype(at::kByte));
    return keep->data_ptr();
  }
  std::free(s.p);
  s.p = std::aligned_alloc(64, rounded);
  if (s.p == nullptr) {
    g_kept_bytes.fetch_sub(rounded);
    s.bytes = 0;
    TORCH_CHECK(false, "out of memory: ", rounded, " bytes of decode-GEMM scratch");
  }
  s.bytes = rounded;
  return s.p;
}

}  // namespace wzr_ops
