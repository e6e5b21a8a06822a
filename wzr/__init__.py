"""wzr: CPU kernels for linear layers with trellis-coded compressed weights."""

from . import _C_cpu  # noqa: F401

__all__ = ["_C_cpu"]
