#!/usr/bin/env bash
# Moves 4 GiB over loopback with K parallel TCP streams, K = 1, 2, 4, 8: iperf3 (K processes,
# since iperf3 3.12 runs its streams on one thread) against our MTCP lanes (K lanes, from pinned
# host memory), in the same run, and prints both throughputs and their ratio.
# Then the peer replica fetch (FETCH_MIB, 4096 MiB by default; 0 skips it): two marrowgate-daemon
# processes, the second materializing the first's host replica into host memory over K lanes,
# timed from the MaterializeReplica call to its answer, against K iperf3 streams moving the same
# bytes, and to its verification PASSED against the lower of that iperf3 and the leaf-parallel
# hashing rate of B's cores. B keeps a prefaulted host reserve of the replica's size
# (MG_BENCH_PREFAULT=0: none). MG_BENCH_CPUS_A and MG_BENCH_CPUS_B give the sending side (daemon A,
# the iperf3 clients) and the receiving side (daemon B, the iperf3 servers, the hashing rate)
# cores of their own, as two hosts would have (bench_lib.sh).
# Both sides re-send one buffer: iperf3 its 128 KiB block (read into a 128 KiB buffer: both stay
# in the cores' caches), ours a pinned range of RANGE_MIB (64 MiB by default, sent ROUNDS times as
# one read each, into a 64 MiB destination; a row with one read in flight, whose lanes idle
# between one read's end and the next's start, and a row with two in flight into two
# destinations, as a load's several readers keep the lanes busy: MG_MTCP_DEPTHS lists the rows'
# depths, "1 2" by default). A 64 MiB range and its destination do not fit the
# last-level cache (32 MiB here), so that row measures memory traffic as well as the lanes; the
# row beside it re-sends a range of CACHE_KIB (2048 by default) with CACHE_DEPTH reads in flight
# (4 by default) into as many destinations (source and destinations in cache, as iperf3's block
# is), moving the same bytes.
# usage: bench/compare_mtcp.sh BUILD_DIR [RANGE_MIB] [ROUNDS] [FETCH_MIB] [TRIES]
#        (bytes moved = RANGE_MIB * ROUNDS; MG_MTCP_CACHE_KIB and MG_MTCP_CACHE_DEPTH set
#        CACHE_KIB and CACHE_DEPTH; MG_MTCP_ROWS=0 skips the lane rows, MG_MTCP_FETCH_K lists
#        the fetch rows' lane counts, 1 2 4 8 by default)
set -euo pipefail
build=${1:-build-bench}
range_mib=${2:-64}
rounds=${3:-64}
fetch_mib=${4:-4096}
tries=${5:-3}
total=$((range_mib * rounds * 1024 * 1024))
cache_kib=${MG_MTCP_CACHE_KIB:-2048}
cache_depth=${MG_MTCP_CACHE_DEPTH:-4}
depths=${MG_MTCP_DEPTHS:-1 2}
cache_rounds=$((total / (cache_kib * 1024)))

if ! command -v iperf3 > /dev/null; then
  echo "compare_mtcp: installing iperf3"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends iperf3) > /dev/null
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/mg-mtcp-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

source "$(dirname "$0")/iperf_bench_lib.sh"

ours_gib_s() {  # K RANGE_KIB ROUNDS DEPTH
  read -r _ _ bytes secs < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} \
    TEST_TMPDIR="$out" "${pin[@]}" "$build/bench/mtcp_loopback" "$@" | tail -1)
  python3 -c "print(${bytes#bytes=} / ${secs#secs=} / 2**30)"
}

# Best of the interleaved tries each: the machine is shared, so single runs are noisy. The lanes
# run in one process (pin), and so does their iperf3 reference, both sides on the same cores.
[ "${MG_MTCP_ROWS:-1}" = 0 ] || for k in 1 2 4 8; do
  echo "  (load average $(load_avg))"
  theirs=0; cached=0
  declare -A ours=()
  for d in $depths; do ours[$d]=0; done
  for try in $(seq "$tries"); do
    theirs=$(python3 -c "print(max($theirs, $(iperf_gib_s "$k")))")
    for d in $depths; do
      got=$(ours_gib_s "$k" $((range_mib * 1024)) "$rounds" "$d")
      ours[$d]=$(python3 -c "print(max(${ours[$d]}, $got))")
    done
    got=$(ours_gib_s "$k" "$cache_kib" "$cache_rounds" "$cache_depth")
    cached=$(python3 -c "print(max($cached, $got))")
  done
  for d in $depths; do
    python3 - "$k" "${ours[$d]}" "$theirs" "$range_mib" "$d" <<'PY'
import sys
k, ours, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"mtcp: K={k} marrowgate lanes {ours:.2f} GiB/s ({sys.argv[4]} MiB ranges, {sys.argv[5]} "
      f"in flight), iperf3 x{k} {theirs:.2f} GiB/s, ratio {ours / theirs:.3f} (goal >= 0.90)")
PY
  done
  python3 - "$k" "$cached" "$theirs" "$cache_kib" "$cache_depth" <<'PY'
import sys
k, cached, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"mtcp: K={k} marrowgate lanes {cached:.2f} GiB/s ({sys.argv[4]} KiB ranges in cache, "
      f"{sys.argv[5]} reads in flight), iperf3 x{k} {theirs:.2f} GiB/s, ratio "
      f"{cached / theirs:.3f} (goal >= 0.90)")
PY
done

[ "$fetch_mib" -gt 0 ] || exit 0
total=$((fetch_mib * 1024 * 1024))
# The fetch's iperf3 reference: clients on the sending side's cores, servers on the receiving's.
iperf_client_pin=("${pin_a[@]}")
iperf_server_pin=("${pin_b[@]}")

# B's MaterializeReplica call to its answer and to its verification PASSED, in GiB/s, B's
# prefaulted reserve in MiB, and the busy core-seconds per GiB of A's and B's cores over the
# fetch; the model is written once into $out.
fetch_gib_s() {
  local k=$1 line
  line=$(TEST_TMPDIR="$out" "${pin[@]}" "$build/bench/daemon_peer_fetch" "$k" "$fetch_mib" \
    "$out/model" 2> "$out/fetch.log" | tail -1) || { cat "$out/fetch.log" >&2; exit 1; }
  python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
b = float(f["bytes"]) / 2**30
print(b / float(f["fetch_secs"]), b / float(f["verified_secs"]),
      int(f.get("b_prefault_bytes", 0)) >> 20, float(f["a_busy_core_secs"]) / b,
      float(f["b_busy_core_secs"]) / b)
PY
}

# The leaf-parallel hashing rate of the receiving side's cores (pin_b; every core they allow) over
# the model's bytes in memory, in GiB/s.
hash_gib_s() {
  local threads _ bytes secs
  threads=$("${pin_b[@]}" nproc)
  read -r _ bytes secs < <("${pin_b[@]}" "$build/bench/hash_file" "$out/model/model.safetensors" \
    --parallel "$threads")
  python3 -c "print($bytes / $secs / 2**30)"
}

for k in ${MG_MTCP_FETCH_K:-1 2 4 8}; do
  echo "  (load average $(load_avg))"
  theirs=0; ours=0; verified=0; hashing=0; prefault=0; a_busy=0; b_busy=0
  for try in $(seq "$tries"); do
    theirs=$(python3 -c "print(max($theirs, $(iperf_gib_s "$k")))")
    read -r got got_verified prefault got_a got_b < <(fetch_gib_s "$k")
    ours=$(python3 -c "print(max($ours, $got))")
    # The busy cores of the best verified try.
    if python3 -c "import sys; sys.exit(0 if $got_verified > $verified else 1)"; then
      verified=$got_verified; a_busy=$got_a; b_busy=$got_b
    fi
    hashing=$(python3 -c "print(max($hashing, $(hash_gib_s)))")
  done
  python3 - "$k" "$ours" "$theirs" "$prefault" "$verified" "$hashing" "$a_busy" "$b_busy" <<'PY'
import sys
k, prefault = int(sys.argv[1]), sys.argv[4]
ours, theirs, verified, hashing, a_busy, b_busy = map(float, sys.argv[2:4] + sys.argv[5:9])
print(f"peer_replica_fetch: K={k} daemon B from A {ours:.2f} GiB/s, iperf3 x{k} {theirs:.2f} "
      f"GiB/s, ratio {ours / theirs:.3f} (goal >= 0.85; B's prefaulted host reserve "
      f"{prefault} MiB)")
print(f"peer_replica_fetch: K={k} verified {verified:.2f} GiB/s, B's hashing {hashing:.2f} GiB/s, "
      f"ratio to the lower of it and iperf3 {verified / min(theirs, hashing):.3f} (goal >= 0.85); "
      f"busy core-seconds per GiB: A's cores {a_busy:.2f}, B's {b_busy:.2f}")
PY
done
