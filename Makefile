# Entry points. `make test` is what CI runs; `make run` starts the main job on a private bus.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
TSAN_DIR := build/tsan
RUN_DIR := build/run-release
FUZZ_SECONDS ?= 10
CTEST_ARGS ?=

.PHONY: all deps build test unit test-tsan fuzz run run-vantel bench format format-check clean cross-arm64 test-arm64 \
  arm64-sysroot

all: build

deps:
	@bash scripts/install-deps.sh

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON

build: $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The format check, unit and end-to-end tests under ASan/UBSan, the D-Bus layer under
# ThreadSanitizer, then a short libFuzzer run of every parser.
test: deps
	@$(MAKE) --no-print-directory format-check
	@$(MAKE) --no-print-directory unit
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory fuzz

unit: build
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_TSAN=ON

# The D-Bus layer's tests (its threads, the bus mutex and the stress tests of both) under
# ThreadSanitizer, in a tree of their own that builds only them.
# Every libs/dbus/<name>_test.cpp is the test program dbus_<name>_test.
TSAN_STRESS_CALLS ?= 500
DBUS_TESTS := $(patsubst libs/dbus/%_test.cpp,dbus_%_test,$(sort $(wildcard libs/dbus/*_test.cpp)))
test-tsan: $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(DBUS_TESTS)
	cd $(TSAN_DIR) && export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  KV_DBUS_STRESS_CALLS=$(TSAN_STRESS_CALLS) && \
	  for t in $(DBUS_TESTS); do ./libs/dbus/$$t || exit 1; done

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

$(REL_DIR)/build.ninja:
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BENCH=ON -DKV_WERROR=OFF

# The programs alone, Release, without tests or benchmarks: what `make run` and `make run-vantel`
# build.
$(RUN_DIR)/build.ninja:
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_WERROR=OFF

# Each installs only the packages its program needs to build and run, and builds only that
# program (the daemon's sub-commands are the same binary).
run:
	@bash scripts/install-deps.sh build run-kelv
	@$(MAKE) --no-print-directory $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) -j $(JOBS) --target kelv-ingest-bin
	bash scripts/run.sh $(RUN_DIR)

run-vantel:
	@bash scripts/install-deps.sh build run-vantel
	@$(MAKE) --no-print-directory $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) -j $(JOBS) --target vantel-service
	bash scripts/run-vantel.sh $(RUN_DIR)

bench: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)
	bash bench/run.sh $(REL_DIR)

# The device build: Release programs for 64-bit Arm Linux (Debian 12) in $(ARM_DIR)/bin, stripped
# copies in $(ARM_DIR)/device. Its sysroot is Debian's arm64 packages, unpacked under build/.
ARM_DIR := build/arm64
ARM_SYSROOT := build/arm64-sysroot
ARM_TEST_JOBS ?= $(JOBS)

arm64-sysroot:
	@bash scripts/arm64-sysroot.sh $(ARM_SYSROOT)

$(ARM_DIR)/build.ninja:
	cmake -S . -B $(ARM_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DKV_WERROR=OFF

cross-arm64:
	@bash scripts/install-deps.sh cross
	@$(MAKE) --no-print-directory arm64-sysroot $(ARM_DIR)/build.ninja
	cmake --build $(ARM_DIR) -j $(JOBS) --target programs
	@bash scripts/arm64-device.sh $(ARM_DIR)

# The same build with every test, run under qemu user-mode emulation.
test-arm64: deps
	@$(MAKE) --no-print-directory arm64-sysroot $(ARM_DIR)/build.ninja
	cmake --build $(ARM_DIR) -j $(JOBS)
	@bash scripts/arm64-device.sh $(ARM_DIR)
	bash scripts/test-arm64.sh $(ARM_DIR) $(ARM_SYSROOT) --output-on-failure -j $(ARM_TEST_JOBS) $(CTEST_ARGS)

# Applies .clang-format to every C++ file in the repository.
format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Fails when a tracked C++ file differs from what `make format` makes of it.
format-check:
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf build
