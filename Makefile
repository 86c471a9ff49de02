# The two commands of the README. Both install what is missing, configure once and build.
#   make run              build and start Sorvik
#   make test             build and run every test suite
#   make test SANITIZE=1  the same, built with AddressSanitizer and UndefinedBehaviorSanitizer
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DSORVIK_SANITIZE=ON -DSORVIK_BENCH=OFF
else
BUILD ?= build
endif

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	@bash scripts/build-ui.sh
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./$(BUILD)/sorvik $(ARGS)

test: build
	@bash scripts/run-tests.sh $(BUILD)

bench: build
	@bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf build build-asan
