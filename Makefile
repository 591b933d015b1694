# Two entry points for a fresh Debian machine: `make run` and `make test`.
# `make bench` runs the benchmarks. Everything builds out of tree under build/.

JOBS    ?= $(shell nproc)
# CI treats warnings as errors; a local build only shows them.
WERROR  ?= $(if $(CI),ON,OFF)
FUZZ_SECONDS ?= 60

RELEASE := build/release
ASAN    := build/asan
FUZZ    := build/fuzz
TSAN    := build/tsan
# What `make tsan` runs under ThreadSanitizer: the channel, the device threads against the
# emulated module, the bridge used from two threads, and closing the window mid-measurement.
TSAN_TESTS ?= ^(Channel|WorkerTest|MeterTest|UartTest|Closing)\.

CMAKE_COMMON := -G Ninja -DTALIQ_WERROR=$(WERROR)

.PHONY: all deps test-deps release asan fuzz tsan run test test-release test-asan test-fuzz bench clean

all: release

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTALIQ_SANITIZE=ON -DTALIQ_BUILD_BENCH=OFF

$(FUZZ)/build.ninja:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTALIQ_BUILD_FUZZ=ON -DTALIQ_BUILD_APP=OFF -DTALIQ_BUILD_TESTS=OFF -DTALIQ_BUILD_BENCH=OFF \
	  -DTALIQ_FUZZ_SECONDS=$(FUZZ_SECONDS)

# GCC 12 warns falsely (free-nonheap-object) on code instrumented for threads, so warnings
# stay warnings in this build; the other builds keep them errors.
$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DTALIQ_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALIQ_SANITIZE_THREAD=ON \
	  -DTALIQ_BUILD_BENCH=OFF

release: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

asan: test-deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

fuzz: test-deps $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS)

run: release
	$(RELEASE)/apps/taliq-desktop/taliq

# The sanitizer build runs everything but the end-to-end window runs; the fuzz targets run
# for a bounded time; the release build runs the whole suite last.
test: test-asan test-fuzz test-release

test-asan: asan
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) -LE e2e

test-fuzz: fuzz
	ctest --test-dir $(FUZZ) --output-on-failure -j $(JOBS) -L fuzz

test-release: test-deps release
	ctest --test-dir $(RELEASE) --output-on-failure -j $(JOBS)

# Not part of `make test` (it takes a few minutes); any race report fails its test.
tsan: test-deps $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/testing/tsan.supp" \
	  ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

bench: release
	@for b in $(RELEASE)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

clean:
	rm -rf build
