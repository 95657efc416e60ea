# The two commands of the README are `make run` and `make test`; the rest serve developers.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
# The optimised trees: build-run (the daemon of `make run`) and build-bench.
CMAKE_OPTIMISED := -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"

.PHONY: deps configure build test run test-asan check-threads bench mutate clean

deps:
	@bash scripts/install-deps.sh

build/build.ninja: | deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_C_FLAGS="-O0 -g0" -DCMAKE_CXX_FLAGS="-O0 -g0"

configure: deps build/build.ninja

build: configure
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build -j $(JOBS) --output-on-failure --timeout 300

# `make run` builds only the daemon, optimised, in a tree of its own (build-run), so that it
# neither waits for the test tree nor runs its -O0 code. `make run CONFIG=path/to/daemon.yaml`
# runs another configuration than examples/local.yaml.
build-run/build.ninja: | deps
	cmake -S . -B build-run $(CMAKE_COMMON) $(CMAKE_OPTIMISED)

run: deps build-run/build.ninja
	@JOBS="$(JOBS)" CONFIG="$(CONFIG)" bash scripts/run-local.sh

build-asan/build.ninja: | deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DMG_SANITIZE=ON \
	  -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1"

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure --timeout 600
	JOBS=$(JOBS) bash scripts/run-fuzz.sh

check-threads: deps
	@JOBS=$(JOBS) bash scripts/check-threads.sh

build-bench/build.ninja: | deps
	cmake -S . -B build-bench $(CMAKE_COMMON) -DMG_BUILD_BENCH=ON $(CMAKE_OPTIMISED)

bench: deps build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)
	@bash bench/run_all.sh build-bench

# `make mutate FILES="a.cc b.cc" [N=5] [SEED=7]`: breaks N sites of each file in turn, builds in
# build/ the test programs that link it, runs their tests and restores the file (scripts/mutate.py).
N ?= 5
mutate: configure
	/usr/bin/python3 scripts/mutate.py --build build -n $(N) --jobs $(JOBS) $(if $(SEED),--seed $(SEED)) \
	  $(if $(PROGRAMS),--programs '$(PROGRAMS)') $(FILES)

clean:
	rm -rf build build-run build-asan build-bench build-tsa build-fuzz
