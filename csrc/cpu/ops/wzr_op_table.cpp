// The torch.ops.wzr operators: their table and the one loop that defines
// them.  Each source implements its own operators (TORCH_LIBRARY_IMPL with
// the CPU and Meta keys for tensor operators, CompositeImplicitAutograd for
// controls).  Registered from C++ so that an exported program (torch.export,
// AOTInductor) runs them without Python; gradients are registered by the
// Python package (wzr/_ops.py).
#include "wzr_op_table.h"

#include <torch/library.h>

#include <string>
#include <tuple>
#include <vector>

namespace wzr_ops {

// Defines the `wzr` operators from one table of schema, kind, gradient mark and docstring, and
// serves the same table back at run time. When the library loads, the loop at the end hands the
// schema strings to the dispatcher, which parses them, so a malformed schema fails at load and not
// at compile time. A call to `operators` walks the same rows and returns them as parallel lists,
// deriving the names from the schemas. A row added here therefore reaches both uses, but it can be
// called only once a kernel is registered under the same name.
const OpSpec kOperators[] = {
    // Products.
    {"decompress(Tensor packed, int m, int k, bool allow_r1=False) -> Tensor", "tensor", "none",
     "The (m, k) fp16 weights of a packed matrix (allow_r1: accept R = 1, a residual stage)."},
    {"decompress_rows(Tensor packed, int m, int k, Tensor row_blocks, bool allow_r1=False) -> "
     "Tensor",
     "tensor", "none",
     "The fp16 rows of the 32-row blocks listed in row_blocks (1-D int64, each 0 to m/32 - 1) "
     "of a packed (m, k) matrix: a new (32 * len(row_blocks), k) tensor, blocks in list "
     "order; nothing else of the matrix is decoded."},
    {"matvec(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor", "tensor", "x",
     "wscale * W @ x for one vector x of k values: a new (m,) fp32 tensor."},
    {"matvec_(Tensor x, Tensor packed, int m, int k, float wscale, Tensor(a!) out, "
     "bool accum) -> ()",
     "tensor", "none",
     "matvec written into out ((m,) fp32), or added to it with accum (R = 1 allowed then)."},
    {"matmul(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor", "tensor", "x",
     "wscale * x @ W^T for a batch x of 1 to 8 rows: a new (B, m) fp32 tensor."},
    {"matmul_(Tensor x, Tensor packed, int m, int k, float wscale, Tensor(a!) out, "
     "bool accum) -> ()",
     "tensor", "none",
     "matmul written into out ((B, m) fp32), or added to it with accum (R = 1 allowed then)."},
    {"hadamard(Tensor x, Tensor meta) -> Tensor", "tensor", "x",
     "The block-diagonal Hadamard transform of every row of x (rows, n) by the block table "
     "meta (nblocks, 4) int32 {offset, bs, log_bs, pad}."},
    {"fused_linear(Tensor x, Tensor sv, Tensor su, Tensor packed, Tensor? packed2, "
     "Tensor blocks_n, Tensor blocks_m, Tensor wscale, Tensor inv_resid_scale2, "
     "Tensor? bias=None) -> Tensor",
     "tensor", "x",
     "The whole layer su * H_m(W @ H_n(sv * x)) + bias, W = wscale * (W1 + inv_resid_scale2 * "
     "W2), for x (..., in): a new fp32 (..., out) tensor; the scales are 0-dim tensors, and the "
     "packed stages hold the matrix padded to a multiple of 32 rows and 64 columns."},
    // Quantiser.
    {"quantize_trellis(Tensor target, int R) -> Tensor", "tensor", "none",
     "The packed R-bit code of the fp32 (m, k) target."},
    {"quantize_trellis_with_error(Tensor target, int R) -> (Tensor, Tensor)", "tensor", "none",
     "quantize_trellis and the total squared error of its decoded weights (float64)."},
    {"quantize_trellis_tiles(Tensor tiles, int R) -> (Tensor, Tensor)", "tensor", "none",
     "The stream words (T, 16*R) of each 16 x 16 tile of tiles (T, 16, 16) and its decoded "
     "values."},
    {"pack_trellis_streams(Tensor words, int m, int k) -> Tensor", "tensor", "none",
     "Tile stream words (T, 16*R), tiles in row-major order, as the packed matrix of (m, k)."},
    // Controls.
    {"set_isa(str name) -> ()", "control", "none",
     "Run the kernels on the tier `name` (or \"auto\" for the best this processor has)."},
    {"active_isa() -> str", "control", "none",
     "The name of the tier the kernels run on (chosen on first use if needed)."},
    {"isa_available(str name) -> bool", "control", "none",
     "Whether `name` is a tier of this build that this processor runs."},
    {"isa_names() -> str[]", "control", "none",
     "The names of the tiers of this build, lowest first."},
    {"set_decode_variant(str variant) -> ()", "control", "none",
     "How the vector tiers decode states: \"auto\", \"arith\" or \"lut\" (same results)."},
    {"set_matrix_units(bool on) -> ()", "control", "none",
     "Allow (the default) or forbid the matrix units for large batches."},
    {"matrix_units() -> bool", "control", "none",
     "Whether large batches run on the matrix units (present, allowed by the system, and on)."},
    {"layer_path(int batch, bool two_stage=False) -> str", "control", "none",
     "The product a layer call with `batch` rows would run on now (active tier, precision, "
     "matrix units), by name: matvec, matmul, bf16-matrix-units, bf16, f32-matrix-units or "
     "f32-panels."},
    {"operators() -> (str[], str[], str[], str[], str[])", "control", "none",
     "This table: the names, schemas, kinds, gradient marks and docstrings of every operator."},
};

// Counted from the array itself, so a new row needs no second edit. It has to stay below the full
// initializer, where the array's size is known.
const size_t kOperatorCount = sizeof(kOperators) / sizeof(kOperators[0]);

namespace {

// The operator's name: its schema up to the bracket.
std::string operator_name(const OpSpec& op) {
  const std::string schema = op.schema;
  // Cuts at the first bracket, so later ones such as `Tensor(a!)` do not matter: for
  // "matvec_(Tensor x, ..." find gives 7 and the name is "matvec_". Without a bracket, find gives
  // npos and the whole string is returned.
  return schema.substr(0, schema.find('('));
}

using StrList = std::vector<std::string>;

// The lists are filled in step, so index i means the same operator in all five. The return type
// must agree with the five `str[]` results in this operator's own schema row, since the dispatcher
// compares the two.
std::tuple<StrList, StrList, StrList, StrList, StrList> operators() {
  StrList names, schemas, kinds, gradients, docs;
  for (size_t i = 0; i < kOperatorCount; ++i) {
    const OpSpec& op = kOperators[i];
    names.push_back(operator_name(op));
    schemas.emplace_back(op.schema);
    kinds.emplace_back(op.kind);
    gradients.emplace_back(op.gradient);
    docs.emplace_back(op.doc);
  }
  // The order is part of the contract with callers: the five lists have one type, so a swap would
  // compile and still match the schema.
  return {names, schemas, kinds, gradients, docs};
}

}  // namespace

}  // namespace wzr_ops

// PyTorch allows one TORCH_LIBRARY block per namespace, so other sources add kernels through
// TORCH_LIBRARY_IMPL. Defining the same name and overload twice raises an error at load.
TORCH_LIBRARY(wzr, m) {
  // Passes only a schema, with no kernel. Defaults written in it, such as `wscale=1.0`, become the
  // operator's defaults.
  for (size_t i = 0; i < wzr_ops::kOperatorCount; ++i) m.def(wzr_ops::kOperators[i].schema);
}

// `operators` takes no tensor from which a CPU or Meta key could be chosen, so its kernel sits
// under a key that is not tied to a backend. The name given here must match the one in the table's
// schema.
TORCH_LIBRARY_IMPL(wzr, CompositeImplicitAutograd, m) { m.impl("operators", &wzr_ops::operators); }
