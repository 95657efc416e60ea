#!/usr/bin/env bash
# Reads a 4 GiB host tensor of another process with Communicator::read_tensor over K MTCP lanes
# (K = 2, 4, 8; MTCP needs at least 2) against K parallel iperf3 processes moving the same bytes,
# in the same run, and prints both throughputs and their ratio (goal: at least 0.9 at equal K).
# Both tensors are prefaulted. Credit: buffers_per_flow = 4K, staging slices of SLICE_MIB (2 MiB
# by default), so each lane keeps four segments (8 MiB) in flight. Skips when iperf3 is absent
# (scripts/install-deps.sh installs it).
# usage: bench/compare_communicator.sh BUILD_DIR [GIB] [SLICE_MIB]
set -euo pipefail
build=${1:-build-bench}
gib=${2:-4}
slice_mib=${3:-2}
total=$((gib * 1024 * 1024 * 1024))

if ! command -v iperf3 > /dev/null; then
  echo "compare_communicator: iperf3 not installed; skipped"
  exit 0
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/mg-comm-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

source "$(dirname "$0")/iperf_bench_lib.sh"

ours_gib_s() {
  local k=$1
  read -r _ _ bytes secs _ < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} \
    TEST_TMPDIR="$out" "$build/bench/communicator_read" \
    "$build/tests/communicator/communicator_test_source" "$k" "$gib" 2 "$slice_mib" | tail -1)
  python3 -c "print(${bytes#bytes=} / ${secs#secs=} / 2**30)"
}

for k in 2 4 8; do
  theirs=0; ours=0
  for try in 1 2; do
    theirs=$(python3 -c "print(max($theirs, $(iperf_gib_s "$k")))")
    ours=$(python3 -c "print(max($ours, $(ours_gib_s "$k")))")
  done
  python3 - "$k" "$ours" "$theirs" "$slice_mib" <<'PY'
import sys
k, ours, theirs, slice_mib = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
print(f"communicator: K={k} read_tensor {ours:.2f} GiB/s (buffers_per_flow={4 * k}, "
      f"slice={slice_mib} MiB), iperf3 x{k} {theirs:.2f} GiB/s, ratio {ours / theirs:.3f} "
      f"(goal >= 0.90)")
PY
done
