# The two commands of the README. Both install what is missing, configure once and build.
#   make run              build and start Sorvik (only the program is built)
#   make test             build and run every test suite
#   make test SANITIZE=1  the same, built with AddressSanitizer and UndefinedBehaviorSanitizer
#   make install DESTDIR=/some/root   the program, stripped, with its debug file beside it
#   make fuzz FUZZ_SECONDS=N  build the fuzz targets (clang-16) and run each for N seconds
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DSORVIK_SANITIZE=ON -DSORVIK_BENCH=OFF
else
BUILD ?= build
endif

FUZZ_SECONDS ?= 60

.PHONY: deps configure build build-program run test bench install fuzz clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	@bash scripts/build-ui.sh
	@cmake --build $(BUILD) -j $(JOBS)

build-program: configure
	@bash scripts/build-ui.sh
	@cmake --build $(BUILD) -j $(JOBS) --target sorvik

run: build-program
	@./$(BUILD)/sorvik $(ARGS)

install: build-program
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

test: build
	@bash scripts/run-tests.sh $(BUILD)

bench: build
	@bash scripts/run-bench.sh $(BUILD)

fuzz: deps
	@bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz
