# The single entry point: `make test` installs what is missing, builds into build/ and runs
# every test; `make bench` runs the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-thirdparty bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The two third-party suites whole, untraced and traced, on each JDK (`make test` runs a subset).
test-thirdparty: build
	cmake --build $(BUILD) --target test-thirdparty

bench: build
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)

# The main job for a new user: the bundled sample traced twice (the second run from the cache).
.PHONY: demo
demo: build
	@collector/demo/run-demo $(BUILD)

# Each fuzz target for FUZZ_SECONDS under ASan and UBSan (clang build in $(BUILD)-fuzz).
FUZZ_SECONDS ?= 180
.PHONY: fuzz
fuzz: deps
	@tests/fuzz/run-fuzz all $(BUILD)-fuzz $(FUZZ_SECONDS)

# Unit and fault tests under ASan+UBSan, then the real-VM suites with the ASan runtime preloaded
# into every java process for the ASan-built agents; the concurrency tests under TSan. JDK 17
# reads the name of a refused attach library after unloading it (a use-after-free in libjvm's
# own frames), so that one case runs only on the other JDKs there.
# libstdc++ is preloaded beside the ASan runtime: loaded only later (with the agent), ASan finds
# no __cxa_throw to pass the agent's own exceptions to, and UBSan's vptr checks fail on types
# from it.
.PHONY: sanitize
sanitize: deps
	cmake -S . -B $(BUILD)-asan -DZEV_ASAN=ON -DZEV_BENCH=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L 'core|hardening' -LE realvm
	cd $(BUILD)-asan && LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:halt_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L realvm \
	    -E 'AttachingToARunningVmIsRefused/jdk17'
	cmake -S . -B $(BUILD)-tsan -DZEV_TSAN=ON -DZEV_BENCH=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS) --target core_tests
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1 ./bin/core_tests --gtest_filter='HookConcurrency.*'
