# The front door: make deps | build | test | run | bench | fuzz
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE ?= build-release

.PHONY: all deps build release test run bench fuzz clean

all: build

deps:
	@bash scripts/install-deps

# Tests run on a sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer).
build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVIK_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The programs that `make run` starts and the benchmarks use an optimised build.
release: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIK_TESTS=OFF \
	  -DTREVIK_BENCH=ON >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

test: build
	@bash tests/harness/with-servers ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: release
	@bash scripts/run-stack $(RELEASE)

bench: release
	@bash scripts/run-bench $(RELEASE)

fuzz: deps
	@bash scripts/run-fuzz

clean:
	rm -rf $(BUILD) $(RELEASE) build-fuzz
