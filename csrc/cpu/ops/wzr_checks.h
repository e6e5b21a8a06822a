// Checks shared by the operations: one place for each message, so that
// every operation refuses the same bad argument with the same words.  Each
// check throws a c10::Error (RuntimeError in Python) and changes nothing.
#pragma once

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace wzr_ops {

// Note [Data, not autograd]
// The operations compute on tensor data: they record no autograd graph for
// their intermediates or results (every entry opens an OpGuard), and an
// output written in place gets its version counter bumped, so autograd
// notices that a tensor it saved has changed.  Differentiable wrappers live
// in the Python package.
//
// Note [No caller code between check and use]
// A check only protects the kernels if what was checked is what they use.
// Two things could change a checked tensor in between: Python code run by a
// tensor subclass (__torch_dispatch__) or by an active dispatch mode while
// the operation converts its inputs, and another thread writing a tensor
// while an operator runs without the GIL.  So every tensor argument must be
// a plain dense tensor (check_dense: subclasses that redirect operations are
// refused before any of their operations runs), the guard below keeps
// dispatch modes out of the operation's own tensor calls, and tables whose
// contents are checked are copied first and the copy is checked and used.

// Opened by every operation entry.
struct OpGuard {
  at::NoGradGuard no_grad;
  c10::impl::ExcludeDispatchKeyGuard no_python{
      c10::DispatchKeySet({c10::DispatchKey::Python, c10::DispatchKey::PythonTLSSnapshot})};
};

// Note [Checked sizes]
// Every size an operation derives from its arguments by multiplication
// (element counts, byte counts, tile counts) is formed by size_product,
// which refuses a product that does not fit in int64 (or a negative
// factor) with a message naming the quantity, instead of letting it wrap
// to a small number that a later check would accept.
int64_t size_product(std::initializer_list<int64_t> factors, const char* what);
// Whether the product fits (no negative factor, no overflow); writes it to
// product when given.  For checks that keep a message of their own.
bool size_fits(std::initializer_list<int64_t> factors, int64_t* product = nullptr);
// The tile count (m/16)*(k/16) of an (m, k) matrix, through size_product.
int64_t tile_count(int64_t m, int64_t k);

// The kernels read and write plain strided memory; see check_dense in
// wzr_checks.cpp and Note [No caller code between check and use].
void check_dense(const at::Tensor& t, const char* name);

// R (bits per weight) from the columns of a 2-D packed tensor: 16*R
// columns, R in 1..4 with allow_r1, else 2..4.
int bits_from_packed(const at::Tensor& packed, bool allow_r1);

// m > 0, k > 0, m % 32 == 0 and k % 64 == 0.
bool kernel_supported(int64_t m, int64_t k);

// The geometry check, then a guard that every size derived from (m, k) fits
// in int64.
void check_geometry(int64_t m, int64_t k);

// packed has the (m/16)*(k/16) rows of an (m, k) matrix.
void check_rows(const at::Tensor& packed, int64_t m, int64_t k);

void check_packed_device(const at::Tensor& packed);

const uint16_t* packed_words(const at::Tensor& packed);

// The checks of the decompress operation, in order; returns the contiguous
// packed tensor and sets R.
at::Tensor checked_packed_for_decompress(const at::Tensor& packed_in, int64_t m, int64_t k,
                                         bool allow_r1, int& R);

// A strided, contiguous tensor whose memory holds its values as they are
// (no lazily negated view), so the kernels can write it directly.
bool is_plain_output(const at::Tensor& out);

// Refuses a caller's `out` that shares memory with x or packed, requires
// grad, or is an inference tensor outside inference mode.
void check_caller_out(const at::Tensor& out, const at::Tensor& x, const at::Tensor& packed);

// t itself, or a tensor over the same memory that is not a view.
at::Tensor own_result(const at::Tensor& t);

void check_real(const at::Tensor& t, const char* name);

// CPU int32 (nblocks, 4).
bool is_block_table(const at::Tensor& meta);

// The rows {offset, bs, ...} of a block table (a private copy) all fit a row
// of n values.
void check_block_rows(const int32_t* rows, int64_t nblocks, int64_t n, const char* name);

// The decode kernels' batch: 1 to 8 rows (a larger fused-batch limit sends
// 9 and more rows to the fused path, refused here).
void check_fused_batch(int64_t B);

// A second stage is given exactly when its scale is nonzero.
void check_stage2(bool has_s2, double inv_rs2);

// A private contiguous copy of a block table whose blocks all fit a row of
// n values (Note [No caller code between check and use]).
at::Tensor checked_block_table(const at::Tensor& meta, int64_t n, const char* name);

// Meta kernels: only a call whose tensors are all on the meta device gets a
// (meta) result; a mix, such as a layer built on the meta device with a
// buffer never loaded, is refused naming that argument, never answered with
// an uninitialised CPU tensor.  Null or undefined entries are skipped.
using NamedTensor = std::pair<const char*, const at::Tensor*>;
void check_all_meta(const char* op, std::initializer_list<NamedTensor> args);

// A name as it may be shown in a message: control characters written as
// \xNN.
std::string printable(const std::string& name);

}  // namespace wzr_ops
