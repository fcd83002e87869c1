# A thin front for CMake. Every target first runs scripts/setup.sh, which
# installs missing Debian packages and returns at once when nothing is missing.

BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR     ?= build-tsan
BENCH_DIR    ?= build-bench
JOBS         ?= $(shell nproc)
REPEAT       ?= 20
CMAKE_FLAGS  ?=
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all setup build test test-repeat run sanitize-build sanitize sanitize-repeat tsan bench fuzz clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole suite REPEAT times in a row (default 20), stopping at the first
# failing run: the way to hunt tests that fail only now and then. Run it while
# the machine is busy (a parallel build, stress-ng) to shake out timing faults.
# `make sanitize-repeat` does the same under the sanitizers.
test-repeat: build
	@scripts/test-repeat.sh $(BUILD_DIR) $(REPEAT) $(JOBS)

run: build
	@scripts/run.sh $(BUILD_DIR)/framestash

sanitize-build: setup
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFRAMESTASH_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)

sanitize: sanitize-build
	@$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

sanitize-repeat: sanitize-build
	@$(SANITIZER_ENV) scripts/test-repeat.sh $(SANITIZE_DIR) $(REPEAT) $(JOBS)

tsan: setup
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFRAMESTASH_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

bench: setup
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFRAMESTASH_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

fuzz: setup
	@scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(BENCH_DIR) build-fuzz
