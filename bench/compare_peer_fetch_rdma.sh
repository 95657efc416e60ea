#!/usr/bin/env bash
# One AUTO request of daemon B served from daemon A's memory over RDMA on the simulated verbs
# device (bench/peer_fetch_rdma.cc; TOTAL_MIB, 1 GiB by default), with qp_count x outstanding_wr
# of 1x64 (the configuration default), 4x64 and 16x16, against the device's own READs of the same
# bytes in the same run: the simulated device copies each READ when it is posted, under one lock
# for every queue pair, so its rate is one thread's memcpy and no queue pair setting can beat it.
# Best of TRIES each. MG_BENCH_CPUS pins the runs (bench_lib.sh). A's replica is read through
# once before the clock starts (MG_BENCH_TOUCH_SOURCE: A's load fills it by pwrite, and a first
# touch of each page would be counted against the fetch).
# usage: bench/compare_peer_fetch_rdma.sh BUILD_DIR [TOTAL_MIB] [TRIES]
set -euo pipefail
build=${1:-build-bench}
total_mib=${2:-1024}
tries=${3:-3}

out=$(mktemp -d "${TMPDIR:-/tmp}/mg-peer-fetch-rdma-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/bench_lib.sh"

# "request transfer device" in GiB/s, then the READs of the fetch and of the device's read.
run() {
  local line
  line=$(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    MG_BENCH_TOUCH_SOURCE=1 "${pin[@]}" "$build/bench/peer_fetch_rdma" "$total_mib" "$1" "$2" \
    2> "$out/ours.log" | tail -1)
  python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
b = float(f["bytes"]) / 2**30
rate = lambda key: b / float(f[key]) if float(f.get(key, 0)) > 0 else 0.0
print(rate("request_secs"), rate("transfer_secs"), rate("device_secs"), f["fetch_reads"],
      f["device_reads"])
PY
}

for shape in "1 64" "4 64" "16 16"; do
  read -r qps wr <<< "$shape"
  echo "  (load average $(load_avg))"
  request=0; transfer=0; device=0
  for try in $(seq "$tries"); do
    read -r r t d fetch_reads device_reads < <(run "$qps" "$wr")
    request=$(python3 -c "print(max($request, $r))")
    transfer=$(python3 -c "print(max($transfer, $t))")
    device=$(python3 -c "print(max($device, $d))")
  done
  python3 - "$qps" "$wr" "$request" "$transfer" "$device" "$fetch_reads" "$device_reads" <<'PY'
import sys
qps, wr, fetch_reads, device_reads = sys.argv[1], sys.argv[2], sys.argv[6], sys.argv[7]
request, transfer, device = map(float, sys.argv[3:6])
print(f"peer_fetch_rdma: qp_count={qps} outstanding_wr={wr} simulated device {device:.2f} GiB/s "
      f"({device_reads} READs); transfer {transfer:.2f} GiB/s, ratio {transfer / device:.3f}; "
      f"request with content check {request:.2f} GiB/s, ratio {request / device:.3f} "
      f"({fetch_reads} READs)")
PY
done
