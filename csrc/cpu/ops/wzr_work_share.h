// Work sharing for the operation layer: a range of independent items split
// among ATen's threads by a shared counter instead of a fixed split.
#pragma once

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace wzr_ops {

// Calls task(take) once on each of up to at::get_num_threads() threads of
// ATen's pool (one call when there is a single chunk, or when already inside
// a parallel region).  take(i0, i1) hands out the next chunk [i0, i1) of at
// most `chunk` items of [0, n) and returns false when none is left.  So a
// thread slowed down by another process on its core leaves the rest of the
// work to the others instead of holding them back at the end, as a fixed
// split would.  Only for items whose results depend on nothing but the item:
// which thread takes which chunk varies from call to call.
template <typename Task>
void share_work(int64_t n, int64_t chunk, const Task& task) {
  if (n <= 0) return;
  chunk = std::max<int64_t>(1, chunk);
  const int64_t chunks = (n - 1) / chunk + 1;
  const int64_t tasks = std::min<int64_t>(at::get_num_threads(), chunks);
  std::atomic<int64_t> next{0};
  auto take = [&](int64_t& i0, int64_t& i1) {
    i0 = next.fetch_add(chunk, std::memory_order_relaxed);
    if (i0 >= n) return false;
    i1 = std::min(n, i0 + chunk);
    return true;
  };
  at::parallel_for(0, std::max<int64_t>(tasks, 1), 1, [&](int64_t, int64_t) { task(take); });
}

// fn(r0, r1) over the rows of a (rows, n) matrix, shared as above in chunks
// of about 2^15 values (at least one row).
template <typename Fn>
void share_rows(int64_t rows, int64_t n, const Fn& fn) {
  const int64_t chunk = std::max<int64_t>(1, (int64_t(1) << 15) / std::max<int64_t>(n, 1));
  share_work(rows, chunk, [&](const auto& take) {
    for (int64_t r0 = 0, r1 = 0; take(r0, r1);) fn(r0, r1);
  });
}

}  // namespace wzr_ops
