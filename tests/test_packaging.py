"""Packaging: wheel metadata, sdist contents, and the messages of the routes
that cannot work (build isolation, a package that was never built).

Each test works on a copy of the source tree in a temporary folder; nothing
is compiled."""

import email
import os
import shutil
import subprocess
import sys
import tarfile
import textwrap

import pytest
import torch

import wzr

pytestmark = pytest.mark.packaging

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILT = (
    "build",
    "build-*",
    "dist",
    ".venv",
    ".cache",
    ".git",
    "*.so",
    "__pycache__",
    "*.egg-info",
    ".pytest_cache",
    "results",
)


def setuptools_major():
    out = subprocess.run(
        [sys.executable, "-c", "import setuptools; print(setuptools.__version__)"],
        capture_output=True,
        text=True,
    )
    return int(out.stdout.split(".")[0]) if out.returncode == 0 else 0


needs_setuptools = pytest.mark.skipif(
    setuptools_major() < 77, reason="building the metadata needs setuptools>=77"
)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    dst = tmp_path_factory.mktemp("src") / "wzr-src"
    shutil.copytree(ROOT, dst, ignore=shutil.ignore_patterns(*BUILT))
    return dst


def build_hook(source, hook, out):
    """Runs a PEP 517 hook of the project's backend in source; returns its result."""
    code = textwrap.dedent(f"""
        import setuptools.build_meta as backend
        print(backend.{hook}({str(out)!r}))
    """)
    proc = subprocess.run([sys.executable, "-c", code], cwd=source, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip().splitlines()[-1]


@needs_setuptools
def test_wheel_metadata(source, tmp_path):
    info = build_hook(source, "prepare_metadata_for_build_wheel", tmp_path)
    with open(tmp_path / info / "METADATA") as f:
        meta = email.message_from_file(f)
    assert meta["Version"] == wzr.__version__
    assert meta["License-Expression"] == "BSD-3-Clause"
    assert meta["License-File"] == "LICENSE"
    major, minor = (int(v) for v in torch.__version__.split(".")[:2])
    requires = meta.get_all("Requires-Dist")
    # The compiled module is bound to the torch it was built with.
    assert f"torch<{major}.{minor + 1},>={major}.{minor}" in requires
    assert "numpy" in requires
    assert 'matplotlib; extra == "bench"' in requires


@needs_setuptools
def test_sdist_ships_everything_the_tests_and_build_need(source, tmp_path):
    name = build_hook(source, "build_sdist", tmp_path)
    with tarfile.open(tmp_path / name) as tar:
        shipped = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    assert not [n for n in shipped if n.endswith(".so") or "__pycache__" in n]
    wanted = {
        "LICENSE",
        "Makefile",
        "CMakeLists.txt",
        "setup.py",
        "pyproject.toml",
        "scripts/install_deps.sh",
        "tests/conftest.py",
        "tests/reference.py",
    }
    if shutil.which("git") and os.path.isdir(os.path.join(ROOT, ".git")):
        tracked = subprocess.run(
            ["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.split()
        wanted |= {f for f in tracked if not f.startswith(".")}
    assert sorted(wanted - shipped) == []


def test_build_without_torch_says_what_to_run(source):
    # What pip's default build isolation does: build where torch cannot be
    # imported.  The build must stop before compiling, naming the command.
    code = textwrap.dedent("""
        import runpy, sys
        sys.modules["torch"] = None
        sys.argv = ["setup.py", "build_ext"]
        runpy.run_path("setup.py", run_name="__main__")
    """)
    if setuptools_major() < 77:
        pytest.skip("setup.py stops earlier for setuptools < 77")
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=source, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode != 0
    assert "pip install --no-build-isolation ." in proc.stderr
    assert "build isolation" in proc.stderr
    assert not os.path.exists(os.path.join(source, "build", "temp")), "nothing may be built"


def test_unbuilt_package_names_the_missing_module(source):
    proc = subprocess.run(
        [sys.executable, "-c", "import wzr"],
        cwd=source,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode != 0
    assert "wzr's compiled module _C_cpu is missing" in proc.stderr
    assert "make build" in proc.stderr
    assert "circular import" not in proc.stderr
