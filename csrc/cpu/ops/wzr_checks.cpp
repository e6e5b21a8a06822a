#include "wzr_checks.h"

#include <ATen/MemoryOverlap.h>

#include <cstdio>
#include <sstream>
#include <utility>

namespace wzr_ops {

using at::Tensor;

bool size_fits(std::initializer_list<int64_t> factors, int64_t* product) {
  int64_t p = 1;
  for (int64_t f : factors)
    if (f < 0 || __builtin_mul_overflow(p, f, &p)) return false;
  if (product != nullptr) *product = p;
  return true;
}

int64_t size_product(std::initializer_list<int64_t> factors, const char* what) {
  int64_t p = 0;
  TORCH_CHECK(size_fits(factors, &p), what, " is too large: it overflows 64-bit sizes");
  return p;
}

int64_t tile_count(int64_t m, int64_t k) {
  return size_product({m / 16, k / 16}, "the tile count (m/16)*(k/16)");
}

// Other layouts (sparse, mkldnn), nested tensors, tensors without memory of
// their own and tensor subclasses whose operations run Python code are
// refused with one message that names the argument.
void check_dense(const Tensor& t, const char* name) {
  std::string what;
  if (t.is_nested()) {
    what = "a nested tensor";
  } else if (t.key_set().has(c10::DispatchKey::Python)) {
    what = "a tensor subclass whose operations run Python code (__torch_dispatch__)";
  } else if (t.layout() != at::kStrided) {
    std::ostringstream os;
    os << "layout " << t.layout();
    what = os.str();
  } else if (t._is_zerotensor() || !t.has_storage()) {
    what = "a tensor without memory of its own";
  }
  TORCH_CHECK(what.empty(), name, " must be a dense strided tensor, got ", what);
}

int bits_from_packed(const Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int64_t cols = packed.size(1);
  const int64_t R = cols / 16;
  const int64_t lowest = allow_r1 ? 1 : 2;
  TORCH_CHECK(R >= lowest && R <= 4, "trellis CPU kernel supports R (bits/weight) ", lowest,
              "-4, got ", R);
  TORCH_CHECK(cols == 16 * R, "trellis_packed columns must be a multiple of 16");
  return static_cast<int>(R);
}

bool kernel_supported(int64_t m, int64_t k) { return m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0; }

// m*k*4 bytes bounds the packed row count and word count, the B*m outputs
// (B <= 8 < 16*k) and the m*k decompressed halves.
void check_geometry(int64_t m, int64_t k) {
  TORCH_CHECK(kernel_supported(m, k), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (",
              m, ", ", k, ")");
  TORCH_CHECK(size_fits({m, k, 4}), "trellis geometry (", m, ", ", k,
              ") is too large: m*k overflows 64-bit sizes");
}

void check_rows(const Tensor& packed, int64_t m, int64_t k) {
  const int64_t rows = tile_count(m, k);
  TORCH_CHECK(packed.size(0) == rows, "trellis_packed rows ", packed.size(0), " != (m/16)*(k/16)");
}

void check_packed_device(const Tensor& packed) {
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
}

const uint16_t* packed_words(const Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

Tensor checked_packed_for_decompress(const Tensor& packed_in, int64_t m, int64_t k, bool allow_r1,
                                     int& R) {
  check_packed_device(packed_in);
  TORCH_CHECK(packed_in.scalar_type() == at::kShort, "trellis_packed must be int16");
  check_dense(packed_in, "trellis_packed");
  Tensor packed = packed_in.contiguous();
  R = bits_from_packed(packed, allow_r1);
  check_geometry(m, k);
  check_rows(packed, m, k);
  return packed;
}

bool is_plain_output(const Tensor& out) {
  return out.layout() == at::kStrided && out.is_contiguous() && !out.is_neg();
}

namespace {

// The lowest and one past the highest byte a strided tensor can reach in
// its storage (torch strides are never negative).
std::pair<int64_t, int64_t> byte_span(const Tensor& t) {
  int64_t last = t.storage_offset();
  for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
  const int64_t item = static_cast<int64_t>(t.element_size());
  return {t.storage_offset() * item, (last + 1) * item};
}

// True when writing `out` could change a value of `in`: torch's exact test
// where it has one, otherwise (strided views it cannot decide) whether the
// two reach overlapping byte ranges of one storage.
bool may_share_memory(const Tensor& out, const Tensor& in) {
  if (out.numel() == 0 || in.numel() == 0) return false;
  switch (at::get_overlap_status(out, in)) {
    case at::MemOverlapStatus::No: return false;
    case at::MemOverlapStatus::Full:
    case at::MemOverlapStatus::Partial: return true;
    case at::MemOverlapStatus::TooHard: break;
  }
  if (!out.storage().is_alias_of(in.storage())) return false;
  const auto a = byte_span(out), b = byte_span(in);
  return a.first < b.second && b.first < a.second;
}

// Every block must lie inside a row of n values and have a power-of-two
// size; anything else would make the transform touch memory outside a row.
// log_bs and pad are not read.
void check_block_contents(const Tensor& meta, int64_t n, const char* name) {
  check_block_rows(meta.data_ptr<int32_t>(), meta.size(0), n, name);
}

}  // namespace

void check_fused_batch(int64_t B) {
  TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
              "); larger batches take the dense-transient path");
}

void check_stage2(bool has_s2, double inv_rs2) {
  TORCH_CHECK(has_s2 == (inv_rs2 != 0.0), "trellis RVQ stage 2 is half-configured: packed2 is ",
              has_s2 ? "present" : "absent", " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
}

void check_block_rows(const int32_t* t, int64_t nblocks, int64_t n, const char* name) {
  for (int64_t b = 0; b < nblocks; ++b) {
    const int64_t off = t[4 * b];
    const int64_t bs = t[4 * b + 1];
    const bool pow2 = bs >= 1 && (bs & (bs - 1)) == 0;
    TORCH_CHECK(off >= 0 && pow2 && off + bs <= n, name, " block ", b, " {offset ", off, ", bs ",
                bs, "} does not fit a row of ", n,
                " values (need offset >= 0, bs a power of two, offset + bs <= ", n, ")");
  }
}

// A caller's output that shares memory with an input (as the caller passed
// it, before any private copy) would change that input; refuse it rather
// than return a result that depends on timing.  One that requires grad
// cannot be overwritten behind autograd's back, and an inference tensor
// cannot be written outside inference mode: both are refused before
// anything is written.
void check_caller_out(const Tensor& out, const Tensor& x, const Tensor& packed) {
  TORCH_CHECK(!may_share_memory(out, x) && !may_share_memory(out, packed),
              "out must not share memory with x or trellis_packed");
  TORCH_CHECK(!out.requires_grad(), "out must not require grad");
  TORCH_CHECK(!out.is_inference() || c10::InferenceMode::is_enabled(),
              "out is an inference tensor: it can only be written inside torch.inference_mode()");
}

// An operator's result must not be a view of a tensor the caller never
// sees: autograd refuses in-place changes to a view made inside a custom
// function ("Output 0 of ... is a view and is being modified inplace"), so
// `y += r` on a layer's output would fail.
Tensor own_result(const Tensor& t) {
  if (!t.is_view()) return t;
  return at::empty({0}, t.options()).set_(t.storage(), t.storage_offset(), t.sizes(), t.strides());
}

void check_real(const Tensor& t, const char* name) {
  TORCH_CHECK(!t.is_complex(), name, " must be a real tensor, got ", t.scalar_type(),
              " (its imaginary part would be lost)");
}

bool is_block_table(const Tensor& meta) {
  return meta.scalar_type() == at::kInt && meta.dim() == 2 && meta.size(1) == 4 &&
         meta.device().is_cpu();
}

// The transform runs on the copy, so nothing can change the table between
// the check and the use.
Tensor checked_block_table(const Tensor& meta, int64_t n, const char* name) {
  check_dense(meta, name);
  Tensor copy = meta.clone(at::MemoryFormat::Contiguous);
  check_block_contents(copy, n, name);
  return copy;
}

void check_all_meta(const char* op, std::initializer_list<NamedTensor> args) {
  for (const NamedTensor& a : args) {
    if (a.second == nullptr || !a.second->defined() || a.second->is_meta()) continue;
    const char* meta_name = "";
    for (const NamedTensor& b : args)
      if (b.second != nullptr && b.second->defined() && b.second->is_meta()) {
        meta_name = b.first;
        break;
      }
    TORCH_CHECK(false, "wzr::", op, ": ", meta_name, " is on the meta device but ", a.first,
                " is on ", a.second->device(),
                "; every tensor must be on one device (a tensor on the meta device holds no "
                "values: a layer built on it needs every buffer loaded, e.g. with "
                "load_state_dict(..., assign=True), before it runs)");
  }
}

// A NUL would end the text early.
std::string printable(const std::string& name) {
  std::string s;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace wzr_ops
