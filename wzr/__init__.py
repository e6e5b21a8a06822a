"""wzr: CPU kernels for linear layers with trellis-coded compressed weights.

* :class:`TrellisLinear` - an ``nn.Module`` running a compressed linear layer.
* :func:`quantize` - float weight -> ``TrellisLinear`` (the steps are in
  :mod:`wzr.quantizer`, the transform domain in :mod:`wzr.transform`).
* :mod:`wzr.functional` - the kernels as functions (decompress, matvec,
  matmul, linear, hadamard, decode_table, block_table).
* :class:`TrellisEmbedding` - token embeddings read from a compressed tied head.
* :mod:`wzr.codec` - a numpy reference of the packed format.
* :func:`quantize_model`, :func:`save_quantized`, :func:`load_quantized` -
  whole models: compress every supported ``nn.Linear`` (optionally with
  calibration data, :mod:`wzr.calibration`), save and load them.
* :func:`tune` - distil a compressed model's scales and norms from its float
  original (:mod:`wzr.tuning`).
* :func:`set_isa`, :func:`active_isa`, :func:`available_isas`,
  :func:`set_decode_variant` - choice of the instruction-set tier and of the
  decode method; :func:`set_matrix_units`, :func:`matrix_units` - whether
  large batches use the processor's matrix units (AMX).

The kernels are also registered as ``torch.ops.wzr.*`` operators, usable
under ``torch.compile``.
"""

__version__ = "0.1.0"

import torch  # noqa: E402,F401  (loads the libraries the compiled module links)

try:
    from . import _C_cpu  # noqa: E402,F401  (loads the compiled module)
except ImportError as _exc:
    import glob as _glob
    import os as _os

    _here = _os.path.dirname(_os.path.abspath(__file__))
    if not _glob.glob(_os.path.join(_here, "_C_cpu*")):
        raise ImportError(
            f"wzr's compiled module _C_cpu is missing from {_here}.  In a source "
            "checkout, build it with `make build` in the project root; otherwise install "
            "the package as the README's install section says."
        ) from None
    raise ImportError(
        f"wzr's compiled module _C_cpu failed to load ({_exc}); it may have been built "
        f"against another torch than this one ({torch.__version__}): rebuild it with "
        "`make build` or reinstall the package."
    ) from _exc

from . import (
    _hf_hook,
    _ops,  # noqa: F401  (registers torch.ops.wzr)
    calibration,
    checkpoint,
    codec,
    embedding,
    functional,
    models,
    quantizer,
    transform,
    tuning,
)
from .checkpoint import CheckpointError, load_quantized, save_quantized
from .embedding import TrellisEmbedding
from .models import QuantizationReport, quantize_model
from .modules import TrellisLinear, quantize
from .tuning import tune

# wzr.hf (model folders loadable by transformers) registers itself once
# transformers is imported.
_hf_hook.install()

# The public surface: these names and the public modules listed here, each
# with its own __all__.  wzr.validation (the argument rules) and the
# underscore modules are the package's own.
__all__ = [
    # layers and the quantiser
    "TrellisLinear",
    "TrellisEmbedding",
    "quantize",
    "quantize_model",
    "QuantizationReport",
    "save_quantized",
    "load_quantized",
    "CheckpointError",
    "tune",
    # instruction-set tiers and matrix units
    "set_isa",
    "active_isa",
    "available_isas",
    "set_decode_variant",
    "set_matrix_units",
    "matrix_units",
    "ISA_NAMES",
    # modules
    "functional",
    "quantizer",
    "transform",
    "codec",
    "calibration",
    "checkpoint",
    "models",
    "embedding",
    "tuning",
]

#: Instruction-set tiers of this build, lowest first (from the C++ tier registry).
ISA_NAMES = tuple(torch.ops.wzr.isa_names())


def active_isa():
    """Name of the tier the kernels run on (chosen on first use if needed)."""
    return torch.ops.wzr.active_isa()


def available_isas():
    """Names of the tiers this CPU can run, lowest first."""
    return [name for name in ISA_NAMES if torch.ops.wzr.isa_available(name)]


def set_isa(name):
    """Run the kernels on tier ``name`` (one of ISA_NAMES, or "auto" for the best).

    Raises RuntimeError for an unknown name or a tier this CPU lacks; the
    active tier is then unchanged.
    """
    torch.ops.wzr.set_isa(name)


def set_decode_variant(variant):
    """How vector tiers decode states: "auto", "arith" or "lut".

    Results do not depend on it; raises RuntimeError for any other name.
    """
    torch.ops.wzr.set_decode_variant(variant)


def set_matrix_units(on):
    """Allow (True, the default) or forbid the matrix units (AMX) for large
    batches.

    Where the processor and the operating system provide them, a layer on an
    AVX-512 tier multiplies there batches of 17 rows and more of a one-stage
    layer, to float32 accuracy, and under the "medium" float32 matmul
    precision every batch above the fused limit, in bfloat16 (see the
    README).  Forbidding them gives the vector-unit float32 products and
    torch's bfloat16 product.
    """
    torch.ops.wzr.set_matrix_units(bool(on))


def matrix_units():
    """Whether large batches run on the matrix units: the processor and the
    operating system provide them and :func:`set_matrix_units` allows them."""
    return bool(torch.ops.wzr.matrix_units())
