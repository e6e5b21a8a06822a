// The table of every torch.ops.wzr operator: schema (with the name), gradient
// mark and docstring, in one place.  Registration defines each operator from it
// (wzr_op_table.cpp), the Python package reads it (torch.ops.wzr.operators)
// for its docstrings and to check its map of gradients, and the tests check
// every entry against what is registered.
#pragma once

#include <cstddef>

namespace wzr_ops {

struct OpSpec {
  // "name(arguments) -> results"; the name is the part before the bracket.
  const char* schema;
  // "tensor": takes tensors, has CPU and Meta kernels; "control": takes no
  // tensor, one kernel for every device.
  const char* kind;
  // "x": differentiable in x (the Python package registers the gradient);
  // "none": no gradient (fixed data, a written output, or no tensor result).
  const char* gradient;
  const char* doc;
};

extern const OpSpec kOperators[];
extern const size_t kOperatorCount;

}  // namespace wzr_ops
