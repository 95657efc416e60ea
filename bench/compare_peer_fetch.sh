#!/usr/bin/env bash
# One AUTO request of daemon B served from daemon A's memory (TOTAL_MIB, 4.5 GiB by default: a
# replica above 4 GiB, past every 32-bit length on the way) through
# source selection, the peer ingestion and the content check, with K MTCP lanes, K = 2, 4, 8 (the
# communicator opens at least two lanes, so K = 1 would measure two), against K parallel iperf3
# processes moving the same bytes, in the same run. MG_BENCH_CPUS pins both (bench_lib.sh).
# Prints the transfer (the ingestion's allocation stage) against iperf3, and the whole request
# against the lower of iperf3 and the leaf-parallel hashing rate of the same bytes. B's host
# replica takes a prefaulted memory file of the replica's size (MG_BENCH_PREFAULT=0: none).
# Both daemons, both ends of every lane and the content check share this host's cores, which
# iperf3 alone does not: so each K also times iperf3 beside as many busy SHA-256 processes as the
# cores the request's own check kept busy (its hashing CPU time over the request's time), and
# prints the request's CPU use: where the cores are all taken, that is the rate to compare with.
# Every try is printed with its own ratios and the TCP segments that iperf3 and the fetch each
# had to resend (bench_lib.sh tcp_retransmitted), and the machine's state (machine_state) before
# and after; MG_BENCH_SEND_ROAD=splice or copy fixes the road the sending lanes take for a
# host replica's pages (each lane measures both and keeps the cheaper one otherwise).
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

# "request transfer hash prefault_mib hashing_cores cpu_cores" (GiB/s, MiB, cores busy).
ours_gib_s() {
  local k=$1 line
  line=$(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "${pin[@]}" "$build/bench/peer_fetch_loopback" "$k" "$total_mib" 2> "$out/ours.log" | tail -1)
  python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
b = float(f["bytes"]) / 2**30
rate = lambda key: b / float(f[key]) if float(f.get(key, 0)) > 0 else 0.0  # 0: stage not timed
request = float(f["request_secs"])
print(rate("request_secs"), rate("transfer_secs"), rate("hash_secs"),
      int(f.get("b_prefault_bytes", 0)) >> 20,
      round(float(f.get("hash_cpu_secs", 0)) / request),
      round(float(f.get("request_cpu_secs", 0)) / request, 1))
PY
}

# iperf_beside_hashing_gib_s K N: iperf_gib_s K while N processes hash (SHA-256) without pause.
iperf_beside_hashing_gib_s() {
  local k=$1 n=$2 hashers=() rate
  for _ in $(seq "$n"); do
    python3 -c 'import hashlib
block = bytes(1 << 22)
h = hashlib.sha256()
while True: h.update(block)' &
    hashers+=($!)
  done
  sleep 0.3  # the hashers are running
  rate=$(iperf_gib_s "$k")
  kill "${hashers[@]}" 2> /dev/null || true
  wait "${hashers[@]}" 2> /dev/null || true
  echo "$rate"
}

# Best of the interleaved tries each: the machine is shared, so single runs are noisy. Every try
# is printed too, with the ratios it alone would give.
machine_state
for k in 2 4 8; do
  echo "  (load average $(load_avg))"
  theirs=0; request=0; transfer=0; hash=0; beside=0; cores=0; busy=0
  for try in $(seq "$tries"); do
    resent=$(tcp_retransmitted)
    i=$(iperf_gib_s "$k")
    resent_theirs=$(($(tcp_retransmitted) - resent))
    theirs=$(python3 -c "print(max($theirs, $i))")
    resent=$(tcp_retransmitted)
    read -r r t h prefault n c < <(ours_gib_s "$k")
    resent_ours=$(($(tcp_retransmitted) - resent))
    request=$(python3 -c "print(max($request, $r))")
    transfer=$(python3 -c "print(max($transfer, $t))")
    hash=$(python3 -c "print(max($hash, $h))")
    cores=$n; busy=$c
    b=$(iperf_beside_hashing_gib_s "$k" "$n")
    beside=$(python3 -c "print(max($beside, $b))")
    python3 -c "
k, i, r, t, h, b = $k, $i, $r, $t, $h, $b
print(f'  try $try K={k}: iperf3 x{k} {i:.2f} GiB/s, transfer {t:.2f} ({t / i:.3f}), request '
      f'{r:.2f} ({r / min(i, h):.3f}), hashing {h:.2f}, iperf3 beside {$n} hashers {b:.2f}; '
      f'TCP segments resent: iperf3 $resent_theirs, the fetch $resent_ours')"
  done
  python3 - "$k" "$request" "$transfer" "$hash" "$theirs" "$prefault" "$beside" "$cores" "$busy" \
    "$(nproc)" <<'PY'
import sys
k, prefault = int(sys.argv[1]), sys.argv[6]
request, transfer, hashing, theirs, beside = map(float, sys.argv[2:6] + sys.argv[7:8])
cores, busy, ncpu = sys.argv[8], sys.argv[9], sys.argv[10]
bound = min(theirs, hashing)
moved = (f"transfer {transfer:.2f} GiB/s, ratio {transfer / theirs:.3f} (goal >= 0.90)"
         if transfer > 0 else "transfer stage not timed")
print(f"peer_fetch: K={k} iperf3 x{k} {theirs:.2f} GiB/s, {moved}; request with content check "
      f"{request:.2f} GiB/s, hashing {hashing:.2f} GiB/s, ratio {request / bound:.3f} "
      f"(goal >= 0.85; B's prefaulted host reserve {prefault} MiB)")
print(f"  K={k} sharing the cores: the request kept {busy} of {ncpu} cores busy, its check "
      f"{cores}; iperf3 x{k} beside {cores} hashing processes {beside:.2f} GiB/s, transfer "
      f"ratio to it {transfer / beside if beside > 0 else 0:.3f}")
PY
done
machine_state
