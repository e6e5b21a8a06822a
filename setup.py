"""Build of the ``wzr._C_cpu`` extension through the project's CMake build.

The extension is configured with Ninja in setuptools' own temporary build
directory (never the ``build/`` tree of ``make build``), without the C++
tests and benchmarks, and CMake writes the module straight to the place
setuptools expects it (the package directory for editable installs, the
wheel staging directory otherwise).
"""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if shutil.which("cmake") is None or shutil.which("ninja") is None:
            raise RuntimeError("building wzr needs cmake and ninja on PATH")
        out_dir = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(out_dir, exist_ok=True)
        os.makedirs(build_dir, exist_ok=True)
        config = "Debug" if self.debug else "Release"
        subprocess.run(
            ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
             f"-DCMAKE_BUILD_TYPE={config}",
             f"-DPython3_EXECUTABLE={sys.executable}",
             "-DWZR_BUILD_TESTS=OFF", "-DWZR_BUILD_BENCH=OFF",
             f"-DWZR_PACKAGE_DIR={out_dir}"],
            check=True)
        build = ["cmake", "--build", build_dir, "--target", "_C_cpu"]
        if self.parallel:
            build += ["--parallel", str(self.parallel)]
        subprocess.run(build, check=True)


setup(ext_modules=[CMakeExtension("wzr._C_cpu")], cmdclass={"build_ext": CMakeBuild})
