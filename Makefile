PYTHON ?= python3
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps build test test-cc test-py demo bench clean

all: build

deps:
	@bash scripts/install_deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$$(command -v $(PYTHON))

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure
	$(PYTHON) -m pytest -q tests

demo: build
	$(PYTHON) examples/demo.py

bench: build
	@if [ -x $(BUILD)/wzr_kernel_bench ]; then $(BUILD)/wzr_kernel_bench --benchmark_min_time=0.2; fi
	$(PYTHON) bench/bench.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) wzr/_C_cpu*.so
