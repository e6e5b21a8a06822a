"""Properties of the built extension that no numerical test can see."""

import shutil
import subprocess

import pytest

from wzr import _C_cpu


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils' nm is not installed")
def test_block_split_opens_openmp_regions():
    # ATen's parallel-for opens its OpenMP region inline in the caller; an
    # operation layer built without OpenMP silently runs every block range on
    # the calling thread, with the same results but a single core.
    undefined = subprocess.run(
        ["nm", "-D", "--undefined-only", _C_cpu.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert "GOMP_parallel" in undefined
