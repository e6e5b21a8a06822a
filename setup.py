"""Build of the ``wzr._C_cpu`` extension through the project's CMake build.

The extension is configured with Ninja in setuptools' own temporary build
directory (never the ``build/`` tree of ``make build``), without the C++
tests and benchmarks, and CMake writes the module straight to the place
setuptools expects it (the package directory for editable installs, the
wheel staging directory otherwise).

The extension is bound to the torch it is compiled against, so the wheel
requires that torch's minor release, and the build has to see the torch of
the environment it will run in: pip's default build isolation (a fresh
environment without torch) stops with a message naming the command to use.
"""

import importlib.metadata
import os
import shutil
import subprocess
import sys

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))

# The oldest torch the tests have run against; a wheel narrows it to the
# minor release it was built with.
TORCH_MIN = (2, 13)

HOW_TO_BUILD = """
wzr is compiled against the torch of the environment it will run in, so it
is built without pip's build isolation.  In that environment run:

    python -m pip install "setuptools>=77" cmake ninja numpy
    python -m pip install torch==2.13.0 --extra-index-url https://download.pytorch.org/whl/cpu
    python -m pip install --no-build-isolation .

(the index gives the CPU build of torch; any torch >= 2.13 already installed
will do).  From a checkout, `make build` or `make wheel` does all of this in
the project's environment .venv.
"""

if int(setuptools.__version__.split(".")[0]) < 77:
    sys.exit(f"wzr needs setuptools>=77 to build (found {setuptools.__version__})." + HOW_TO_BUILD)


def installed_torch():
    """(major, minor) of the torch installed for this interpreter, or None."""
    try:
        version = importlib.metadata.version("torch")
    except importlib.metadata.PackageNotFoundError:
        return None
    major, minor = version.split(".")[:2]
    return int(major), int(minor)


def torch_requirement():
    found = installed_torch()
    if found is None:
        return "torch>=%d.%d" % TORCH_MIN
    major, minor = found
    return f"torch>={major}.{minor},<{major}.{minor + 1}"


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def run(self):
        try:
            import torch  # noqa: F401
        except ImportError:
            sys.exit(
                f"torch cannot be imported by {sys.executable}: pip's default build "
                "isolation builds in a fresh environment without it." + HOW_TO_BUILD
            )
        found = installed_torch()
        if found < TORCH_MIN:
            sys.exit("wzr needs torch >= %d.%d, found %d.%d." % (TORCH_MIN + found) + HOW_TO_BUILD)
        if shutil.which("cmake") is None or shutil.which("ninja") is None:
            sys.exit("building wzr needs cmake and ninja on PATH." + HOW_TO_BUILD)
        super().run()

    def build_extension(self, ext):
        out_dir = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(out_dir, exist_ok=True)
        os.makedirs(build_dir, exist_ok=True)
        config = "Debug" if self.debug else "Release"
        subprocess.run(
            [
                "cmake",
                "-S",
                ROOT,
                "-B",
                build_dir,
                "-G",
                "Ninja",
                f"-DCMAKE_BUILD_TYPE={config}",
                f"-DPython3_EXECUTABLE={sys.executable}",
                "-DWZR_BUILD_TESTS=OFF",
                "-DWZR_BUILD_BENCH=OFF",
                f"-DWZR_PACKAGE_DIR={out_dir}",
            ],
            check=True,
        )
        build = ["cmake", "--build", build_dir, "--target", "_C_cpu"]
        if self.parallel:
            build += ["--parallel", str(self.parallel)]
        subprocess.run(build, check=True)


setup(
    ext_modules=[CMakeExtension("wzr._C_cpu")],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=[torch_requirement(), "numpy"],
)
