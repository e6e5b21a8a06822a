# Everything runs in the project's virtual environment, which `make deps`
# (a step of every target below) creates and fills.
VENV ?= .venv
PYTHON ?= $(VENV)/bin/python
BUILD ?= build
ASAN_BUILD ?= build-asan
AARCH64_BUILD ?= build-aarch64
AARCH64_PY_BUILD ?= build-aarch64-py
AARCH64_PY_DIR ?= .cache/aarch64-py
CLANG_BUILD ?= build-clang
CLANG_AARCH64_BUILD ?= build-clang-aarch64
DIST ?= dist

.PHONY: all deps build test test-fast test-cc test-py test-asan test-aarch64 test-aarch64-py \
	demo-aarch64 aarch64-py-prefetch test-clang lint format demo bench wheel sdist clean distclean

all: build

deps:
	@VENV=$(VENV) bash scripts/install_deps.sh

# An absolute path that keeps the environment's own bin/ (resolving the
# symbolic link would leave the environment).
PYTHON_ABS = $$(p=$$(command -v $(PYTHON)); case $$p in /*) echo $$p;; *) echo $$PWD/$$p;; esac)

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON_ABS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

# Everything: formatting, the C++ kernel tests (native; sanitised; built by
# clang; aarch64 under qemu, built by GCC and by clang), every Python test
# (on every core, PYTEST_JOBS) and the extension on aarch64 under qemu.
PYTEST_JOBS ?= auto
test: aarch64-py-prefetch build lint
	ctest --test-dir $(BUILD) --output-on-failure
	$(PYTHON) -m pytest -q -n $(PYTEST_JOBS) --dist loadfile tests
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-clang
	$(MAKE) --no-print-directory test-aarch64
	$(MAKE) --no-print-directory test-aarch64-py

# The C++ side alone: kernel tests, sanitised, built by clang, aarch64.
test-cc: build
	ctest --test-dir $(BUILD) --output-on-failure
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-clang
	$(MAKE) --no-print-directory test-aarch64

# The Python tests alone (every marker).
test-py: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target _C_cpu
	$(PYTHON) -m pytest -q tests

# The edit-test loop (about two minutes on two cores once built): the native kernel tests
# and the Python tests without the slow groups (emulated CPUs, fuzzing,
# export, cluster, packaging, whole-model runs; see the markers in
# pyproject.toml).
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j2
	$(PYTHON) -m pytest -q -x -m "not (qemu or fuzz or export or cluster or packaging or slow)" tests

# Formatting of C++ (clang-format) and Python (ruff), checked; `make format`
# applies it.
CXX_SOURCES = $$(find csrc tests/cc bench/cc -name '*.h' -o -name '*.cpp')
lint: deps
	clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

format: deps
	clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .

# Kernel tests under AddressSanitizer + UBSan (no torch extension), built by
# clang: every tier the processor has, every R, exact-size buffers and
# block-range edges, and the test-only tier testscalar (WZR_TEST_TIER), which
# exists only here.
$(ASAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DWZR_SANITIZE=ON -DWZR_BUILD_EXTENSION=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DWZR_BUILD_BENCH=OFF -DWZR_TEST_TIER=ON -DCMAKE_CXX_FLAGS=-g

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j2 --target wzr_kernel_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_BUILD)/wzr_kernel_tests --gtest_brief=1

# The kernel library and its C++ tests cross-compiled for aarch64 (tiers
# scalar, neon, neonfp16) by GCC and by clang: the instruction-set check of
# the ARM objects of both, then the tests under qemu-aarch64 on an emulated
# core with half-precision arithmetic (-cpu max: every tier runs), both
# builds at once, and GCC's on one without it (-cpu cortex-a57: the
# neonfp16 rows skip and the automatic choice is neon; only the suites that
# choose or run tiers, the rest ran on -cpu max).
$(AARCH64_BUILD)/build.ninja: CMakeLists.txt cmake/aarch64-linux-gnu.cmake cmake/aarch64-linux-gnu-common.cmake
	cmake -S . -B $(AARCH64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DWZR_BUILD_EXTENSION=OFF -DWZR_BUILD_BENCH=OFF

QEMU_A64 = qemu-aarch64 -L /usr/aarch64-linux-gnu
A57_SUITES = Dispatch.*:ArmTiers.*:Tiers/*:DirectedRounding.*
test-aarch64: deps $(AARCH64_BUILD)/build.ninja $(CLANG_AARCH64_BUILD)/build.ninja
	cmake --build $(AARCH64_BUILD) -j2 --target wzr_kernel_tests
	cmake --build $(CLANG_AARCH64_BUILD) -j2 --target wzr_kernel_tests
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure -R '^isa_isolation$$'
	ctest --test-dir $(CLANG_AARCH64_BUILD) --output-on-failure -R '^isa_isolation$$'
	bash scripts/together.sh \
	  "$(QEMU_A64) -cpu max $(AARCH64_BUILD)/wzr_kernel_tests --gtest_brief=1" \
	  "$(QEMU_A64) -cpu max $(CLANG_AARCH64_BUILD)/wzr_kernel_tests --gtest_brief=1" \
	  "$(QEMU_A64) -cpu cortex-a57 $(AARCH64_BUILD)/wzr_kernel_tests --gtest_brief=1 \
	     --gtest_filter='$(A57_SUITES)'"

# The extension cross-compiled for aarch64 against PyPI's aarch64 torch and
# run with Debian's arm64 Python under qemu-aarch64 (set up once in
# $(AARCH64_PY_DIR) by scripts/setup_aarch64_py.sh): a chosen set of the
# Python tests on two emulated cores, every tier each offers
# (scripts/test_aarch64_py.sh).
AARCH64_PY = $(AARCH64_PY_DIR)/bin/python3.11
$(AARCH64_PY_BUILD)/build.ninja: CMakeLists.txt cmake/aarch64-linux-gnu.cmake cmake/aarch64-linux-gnu-common.cmake cmake/wzr_torch_folder.cmake
	VENV=$(VENV) WZR_AARCH64_PY_DIR=$(AARCH64_PY_DIR) bash scripts/setup_aarch64_py.sh
	dir=$$(cd $(AARCH64_PY_DIR) && pwd); cmake -S . -B $(AARCH64_PY_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DWZR_BUILD_TESTS=OFF -DWZR_BUILD_BENCH=OFF -DWZR_TORCH_DIR=$$dir/site/torch \
	  -DPython3_EXECUTABLE=$$dir/bin/python3.11 \
	  -DPython3_INCLUDE_DIR=$$dir/sysroot/usr/include/python3.11 \
	  -DCMAKE_CXX_FLAGS="-isystem $$dir/sysroot/usr/include" \
	  -DWZR_PACKAGE_DIR=$$PWD/$(AARCH64_PY_BUILD)/tree/wzr

# The set-up started in the background (its downloads overlap the builds
# and tests that come first; test-aarch64-py waits for it and reports its
# errors, if any).
aarch64-py-prefetch: deps
	@mkdir -p $(AARCH64_PY_DIR)
	@VENV=$(VENV) WZR_AARCH64_PY_DIR=$(AARCH64_PY_DIR) \
	  bash scripts/setup_aarch64_py.sh >$(AARCH64_PY_DIR).log 2>&1 </dev/null &

test-aarch64-py: deps $(AARCH64_PY_BUILD)/build.ninja
	VENV=$(VENV) WZR_AARCH64_PY_DIR=$(AARCH64_PY_DIR) bash scripts/setup_aarch64_py.sh
	cmake --build $(AARCH64_PY_BUILD) -j2
	bash scripts/test_aarch64_py.sh $(AARCH64_PY_BUILD) $(AARCH64_PY)

# examples/demo.py on aarch64 under qemu (-cpu max): several minutes, so not
# part of `make test`.
demo-aarch64: deps $(AARCH64_PY_BUILD)/build.ninja
	VENV=$(VENV) WZR_AARCH64_PY_DIR=$(AARCH64_PY_DIR) bash scripts/setup_aarch64_py.sh
	cmake --build $(AARCH64_PY_BUILD) -j2
	bash scripts/test_aarch64_py.sh $(AARCH64_PY_BUILD) $(AARCH64_PY) demo

# The kernel library and its C++ tests built by clang for x86-64 with every
# x86 tier (no extension, no benchmarks): the instruction-set check of
# clang's objects, then the tests natively.  The aarch64 build by clang is
# part of test-aarch64.
$(CLANG_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DWZR_BUILD_EXTENSION=OFF -DWZR_BUILD_BENCH=OFF

$(CLANG_AARCH64_BUILD)/build.ninja: CMakeLists.txt cmake/aarch64-linux-gnu-clang.cmake cmake/aarch64-linux-gnu-common.cmake
	cmake -S . -B $(CLANG_AARCH64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu-clang.cmake \
	  -DWZR_BUILD_EXTENSION=OFF -DWZR_BUILD_BENCH=OFF

test-clang: deps $(CLANG_BUILD)/build.ninja
	cmake --build $(CLANG_BUILD) -j2
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -R '^isa_isolation$$'
	$(CLANG_BUILD)/wzr_kernel_tests --gtest_brief=1

# The demo needs only the extension, not the C++ tests and benchmarks.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target _C_cpu
	$(PYTHON) examples/demo.py

# The plots need the optional extra `bench` (matplotlib).
bench: build
	@$(PYTHON) -c "import matplotlib" 2>/dev/null || $(PYTHON) -m pip install -q matplotlib
	@if [ -x $(BUILD)/wzr_kernel_bench ]; then $(BUILD)/wzr_kernel_bench --benchmark_min_time=0.2; fi
	$(PYTHON) bench/bench.py
	$(PYTHON) bench/quant_bench.py

# A wheel for this environment's torch (it requires the same minor release).
wheel: deps
	$(PYTHON) -m pip wheel --no-build-isolation --no-deps -w $(DIST) .

sdist: deps
	$(PYTHON) -c "import setuptools.build_meta as b; print('$(DIST)/' + b.build_sdist('$(DIST)'))"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(AARCH64_BUILD) $(AARCH64_PY_BUILD) $(CLANG_BUILD) \
	  $(CLANG_AARCH64_BUILD) wzr/_C_cpu*.so $(DIST) *.egg-info

distclean: clean
	rm -rf $(VENV) $(AARCH64_PY_DIR)
