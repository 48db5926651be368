# Entry points. `make test` is what CI runs; `make run` starts the main job on a private bus.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
FUZZ_SECONDS ?= 10
CTEST_ARGS ?=

.PHONY: all deps build test unit fuzz run bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON

build: $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Unit and end-to-end tests under ASan/UBSan, then a short libFuzzer run of every parser.
test: deps
	@$(MAKE) --no-print-directory unit
	@$(MAKE) --no-print-directory fuzz

unit: build
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

$(REL_DIR)/build.ninja:
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BENCH=ON -DKV_WERROR=OFF

run: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)
	bash scripts/run.sh $(REL_DIR)

bench: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)
	bash bench/run.sh $(REL_DIR)

clean:
	rm -rf build
