#!/usr/bin/env bash
# Payload refs between two daemons' brokers on loopback (bench/payload_ref_loopback.cc), in one
# run: TOTAL_MIB (1 GiB by default) from A to B through a PayloadRefLoader with 1 MiB and 16 MiB
# chunks against one iperf3 stream, and a staged_slab export pulled over K = 2, 4, 8 MTCP lanes
# against K parallel iperf3 streams moving the same bytes. MG_BENCH_CPUS pins both
# (bench_lib.sh). Goals: 16 MiB chunks at least 0.5 of one stream; the communicator at least 0.85
# of K streams.
# usage: bench/compare_payload_ref.sh BUILD_DIR [TOTAL_MIB] [TRIES]
set -euo pipefail
build=${1:-build-bench}
total_mib=${2:-1024}
tries=${3:-3}
total=$((total_mib * 1024 * 1024))

if ! command -v iperf3 > /dev/null; then
  echo "compare_payload_ref: installing iperf3"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends iperf3) > /dev/null
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/mg-payload-ref-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

source "$(dirname "$0")/iperf_bench_lib.sh"

# GiB/s of one run: payload_ref_loopback MODE PARAM.
ours_gib_s() {
  local line
  line=$(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "${pin[@]}" "$build/bench/payload_ref_loopback" "$1" "$2" "$total_mib" 2> "$out/ours.log" |
    tail -1)
  python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
print(float(f["bytes"]) / 2**30 / float(f["secs"]))
PY
}

# Best of the interleaved tries each: the machine is shared, so single runs are noisy.
best() {
  local mode=$1 param=$2 streams=$3 theirs=0 ours=0
  for try in $(seq "$tries"); do
    theirs=$(python3 -c "print(max($theirs, $(iperf_gib_s "$streams")))")
    ours=$(python3 -c "print(max($ours, $(ours_gib_s "$mode" "$param")))")
  done
  echo "$ours $theirs"
}

echo "  (load average $(load_avg))"
for chunk in 1 16; do
  read -r ours theirs < <(best chunks "$chunk" 1)
  python3 - "$chunk" "$ours" "$theirs" <<'PY'
import sys
chunk, ours, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
goal = " (goal >= 0.50)" if chunk == 16 else ""
print(f"payload_ref: {chunk} MiB chunks {ours:.2f} GiB/s, iperf3 x1 {theirs:.2f} GiB/s, "
      f"ratio {ours / theirs:.3f}{goal}")
PY
done
for k in 2 4 8; do
  echo "  (load average $(load_avg))"
  read -r ours theirs < <(best slab "$k" "$k")
  python3 - "$k" "$ours" "$theirs" <<'PY'
import sys
k, ours, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"payload_ref: staged_slab K={k} {ours:.2f} GiB/s, iperf3 x{k} {theirs:.2f} GiB/s, "
      f"ratio {ours / theirs:.3f} (goal >= 0.85)")
PY
done
