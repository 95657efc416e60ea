#!/usr/bin/env bash
# Reads an artifact of TOTAL_MIB (4 GiB by default) from a second communicator on loopback
# through P2PLoader and the pump into pinned host memory with K MTCP lanes, K = 2, 4, 8 (MTCP
# needs two or more), against K parallel iperf3 processes moving the same bytes, in the same run,
# and prints both throughputs and their ratio.
# usage: bench/compare_p2p.sh BUILD_DIR [TOTAL_MIB]
set -euo pipefail
build=${1:-build-bench}
total_mib=${2:-4096}
total=$((total_mib * 1024 * 1024))

if ! command -v iperf3 > /dev/null; then
  echo "compare_p2p: installing iperf3"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends iperf3) > /dev/null
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/mg-p2p-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

source "$(dirname "$0")/iperf_bench_lib.sh"

ours_gib_s() {
  local k=$1
  read -r _ _ bytes secs < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} \
    TEST_TMPDIR="$out" "$build/bench/p2p_loader_loopback" "$k" "$total_mib" | tail -1)
  python3 -c "print(${bytes#bytes=} / ${secs#secs=} / 2**30)"
}

# Best of three interleaved tries each: the machine is shared, so single runs are noisy.
for k in 2 4 8; do
  theirs=0; ours=0
  for try in 1 2 3; do
    theirs=$(python3 -c "print(max($theirs, $(iperf_gib_s "$k")))")
    ours=$(python3 -c "print(max($ours, $(ours_gib_s "$k")))")
  done
  python3 - "$k" "$ours" "$theirs" <<'PY'
import sys
k, ours, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"p2p: K={k} P2PLoader+pump {ours:.2f} GiB/s, iperf3 x{k} {theirs:.2f} GiB/s, "
      f"ratio {ours / theirs:.3f} (goal >= 0.90)")
PY
done
