#!/usr/bin/env bash
# Bounded libFuzzer run of the artifact metadata readers (part of `make test-asan`). Builds with
# clang into build-fuzz; skips cleanly where clang or libFuzzer is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${MG_FUZZ_SECONDS:-30}
jobs=${JOBS:-$(nproc)}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "run-fuzz: clang++ not found; skipping the fuzz run"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  > "$probe/probe.cc"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cc" -o "$probe/probe" >/dev/null 2>&1; then
  echo "run-fuzz: libFuzzer not available; skipping the fuzz run"
  exit 0
fi
# Without the precompiled headers and unity batches: only one program is built here, too few files
# for them to pay.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMG_BUILD_FUZZ=ON -DMG_SANITIZE=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DMG_UNITY_BUILD=OFF -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1 -fsanitize=fuzzer-no-link" \
  >/dev/null
cmake --build build-fuzz -j "$jobs" --target dataplane_metadata_fuzzer
corpus=build-fuzz/fuzz-corpus/dataplane_metadata
mkdir -p "$corpus"
seed=core/store/materialization/dataplane/metadata/fuzz_corpus
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build-fuzz/core/store/materialization/dataplane/metadata/dataplane_metadata_fuzzer \
  -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus" "$seed"
