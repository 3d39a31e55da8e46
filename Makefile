# The README's commands. Each installs what is missing, configures and builds.
JOBS     ?= $(shell nproc)
BUILD    ?= build
SANITIZE ?=
CTEST_ARGS ?=
# Seconds a unit test may run, and a test that starts peers or threads.
TEST_TIMEOUT ?= 60
SLOW_TEST_TIMEOUT ?= 300
CMAKE_ARGS ?=

.PHONY: all deps configure build test bench demo test-asan test-tsan fuzz-long clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQZ_SANITIZE="$(SANITIZE)" -DQZ_SLOW_TEST_TIMEOUT=$(SLOW_TEST_TIMEOUT) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout $(TEST_TIMEOUT) $(CTEST_ARGS)

test-asan:
	$(MAKE) test BUILD=build-asan SANITIZE=address,undefined

test-tsan:
	TSAN_OPTIONS="$${TSAN_OPTIONS:-halt_on_error=1} suppressions=$(CURDIR)/tests/tsan.supp" \
	  $(MAKE) test BUILD=build-tsan SANITIZE=thread CTEST_ARGS="-L threaded"

fuzz-long: build
	cmake --build $(BUILD) --target fuzz_long

# The benchmarks measure the build `make build` makes (RelWithDebInfo, its
# flags), not a build nobody ships; each names the build in its header.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_BUILD_BENCH=ON -DQZ_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build build-bench -j $(JOBS)
	@echo "== measuring the $$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build-bench/CMakeCache.txt) build in build-bench"
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# The main job: two backups through the library, against the simulated
# appliance unless ARGS names one (make demo ARGS="--host HOST --tls psk").
ARGS ?=
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target stravo_demo
	$(BUILD)/examples/stravo-demo $(ARGS)

clean:
	rm -rf build build-asan build-tsan build-bench
