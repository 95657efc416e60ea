#!/usr/bin/env bash
# One AUTO request of daemon B served from daemon A's memory (TOTAL_MIB, 4.5 GiB by default: a
# replica above 4 GiB, past every 32-bit length on the way) through
# source selection, the peer ingestion and the content check, with K MTCP lanes, K = 2, 4, 8 (the
# communicator opens at least two lanes, so K = 1 would measure two), against K parallel iperf3
# processes moving the same bytes, in the same run. MG_BENCH_CPUS pins both (bench_lib.sh).
# Prints the transfer (the ingestion's allocation stage) against iperf3, and the whole request
# against the lower of iperf3 and the leaf-parallel hashing rate of the same bytes. B's host
# replica takes a prefaulted memory file of the replica's size (MG_BENCH_PREFAULT=0: none).
# usage: bench/compare_peer_fetch.sh BUILD_DIR [TOTAL_MIB] [TRIES]
set -euo pipefail
build=${1:-build-bench}
total_mib=${2:-4608}
tries=${3:-3}
total=$((total_mib * 1024 * 1024))

if ! command -v iperf3 > /dev/null; then
  echo "compare_peer_fetch: installing iperf3"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends iperf3) > /dev/null
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/mg-peer-fetch-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

source "$(dirname "$0")/iperf_bench_lib.sh"

# "request transfer hash" in GiB/s.
ours_gib_s() {
  local k=$1 line
  line=$(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "${pin[@]}" "$build/bench/peer_fetch_loopback" "$k" "$total_mib" 2> "$out/ours.log" | tail -1)
  python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
b = float(f["bytes"]) / 2**30
rate = lambda key: b / float(f[key]) if float(f.get(key, 0)) > 0 else 0.0  # 0: stage not timed
print(rate("request_secs"), rate("transfer_secs"), rate("hash_secs"),
      int(f.get("b_prefault_bytes", 0)) >> 20)
PY
}

# Best of the interleaved tries each: the machine is shared, so single runs are noisy.
for k in 2 4 8; do
  echo "  (load average $(load_avg))"
  theirs=0; request=0; transfer=0; hash=0
  for try in $(seq "$tries"); do
    theirs=$(python3 -c "print(max($theirs, $(iperf_gib_s "$k")))")
    read -r r t h prefault < <(ours_gib_s "$k")
    request=$(python3 -c "print(max($request, $r))")
    transfer=$(python3 -c "print(max($transfer, $t))")
    hash=$(python3 -c "print(max($hash, $h))")
  done
  python3 - "$k" "$request" "$transfer" "$hash" "$theirs" "$prefault" <<'PY'
import sys
k, prefault = int(sys.argv[1]), sys.argv[6]
request, transfer, hashing, theirs = map(float, sys.argv[2:6])
bound = min(theirs, hashing)
moved = (f"transfer {transfer:.2f} GiB/s, ratio {transfer / theirs:.3f} (goal >= 0.90)"
         if transfer > 0 else "transfer stage not timed")
print(f"peer_fetch: K={k} iperf3 x{k} {theirs:.2f} GiB/s, {moved}; request with content check "
      f"{request:.2f} GiB/s, hashing {hashing:.2f} GiB/s, ratio {request / bound:.3f} "
      f"(goal >= 0.85; B's prefaulted host reserve {prefault} MiB)")
PY
done
