#!/usr/bin/env bash
# `make bench`: every benchmark program and comparison script, in one run.
set -euo pipefail
build=${1:-build-bench}
cd "$(dirname "$0")/.."
"$build/bench/artifact_hash_bench"
bash bench/compare_hash.sh "$build"
