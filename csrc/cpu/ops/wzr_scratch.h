// Scratch memory kept by each thread from one product call to the next.
#pragma once

#include <ATen/ATen.h>

#include <cstddef>

namespace wzr_ops {

// Two slots, because the thread that runs a call also runs one of its
// tasks: the batch slot holds the call's arranged batch, the task slot a
// task's working buffers.
enum ScratchSlot { kTaskSlot = 0, kBatchSlot = 1 };

// `bytes` bytes, 64-byte aligned, valid until the thread next asks for the
// same slot; keep holds them when they are not kept scratch.
void* thread_scratch(ScratchSlot slot, size_t bytes, at::Tensor* keep);

}  // namespace wzr_ops
