# Entry points. `make test` is what CI runs; `make run` starts the main job on a private bus;
# `make` alone lists the targets.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
TSAN_DIR := build/tsan
RUN_DIR := build/run-release
FUZZ_SECONDS ?= 10
CTEST_ARGS ?=

.PHONY: help all deps build test unit test-tsan fuzz run run-vantel bench format format-check clean cross-arm64 \
  test-arm64 arm64-sysroot

.DEFAULT_GOAL := help
help:
	@echo 'make run         build kelv-ingest (Release, build/run-release) and run it on a private bus'
	@echo '                 with a demo recording, until Ctrl-C'
	@echo 'make run-vantel  build vantel-service and run it on 127.0.0.1:3000 with the example units,'
	@echo '                 until Ctrl-C'
	@echo 'make test        what CI runs: every dependency, the format check, every test under'
	@echo '                 ASan/UBSan (build/asan), the D-Bus layer under ThreadSanitizer, a fuzz pass'
	@echo 'make build       build everything with ASan/UBSan in build/asan (also: make all)'
	@echo "make unit        build/asan's tests (after make deps); one program's: make unit"
	@echo "                 CTEST_ARGS='-L kelv' (kelv, vantel, shared; -L e2e, -L fuzz; -R <regex>)"
	@echo 'make test-tsan   the D-Bus layer'"'"'s tests under ThreadSanitizer (build/tsan)'
	@echo 'make fuzz        a short libFuzzer pass over every parser (FUZZ_SECONDS per target)'
	@echo 'make bench       the benchmarks, each beside its baseline (build/release)'
	@echo 'make format      apply .clang-format to every C++ file (format-check: only check)'
	@echo 'make cross-arm64 both programs for the device (64-bit Arm) in build/arm64'
	@echo 'make test-arm64  that build with every test, under qemu'
	@echo 'make deps        install every dependency; make clean: remove build/'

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
RUN_CMAKE := cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_WERROR=OFF
$(RUN_DIR)/build.ninja:
	$(RUN_CMAKE)

# Each installs only the packages its program needs to build and run, and builds only that
# program (the daemon's sub-commands are the same binary). One build of $(RUN_DIR) at a time:
# two at once (two `make run` of this clone, or `make run` beside `make run-vantel`) lose ninja's
# records of each other's steps, and the next build does every step again.
RUN_LOCK := build/run-release.lock
run_build = @mkdir -p build && flock $(RUN_LOCK) sh -c '{ test -f $(RUN_DIR)/build.ninja || \
  $(RUN_CMAKE); } && cmake --build $(RUN_DIR) -j $(JOBS) --target $(1)'

run:
	@bash scripts/install-deps.sh build run-kelv
	$(call run_build,kelv-ingest-bin)
	bash scripts/run.sh $(RUN_DIR)

run-vantel:
	@bash scripts/install-deps.sh build run-vantel
	$(call run_build,vantel-service)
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

# Applies .clang-format to every C++ file in the repository (installing clang-format first).
format:
	@bash scripts/install-deps.sh format
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Fails when a tracked C++ file differs from what `make format` makes of it.
format-check:
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf build
