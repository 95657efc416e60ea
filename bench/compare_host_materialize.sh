#!/usr/bin/env bash
# A serving process's host load from a warm page cache: MaterializeReplica of an imported
# safetensors file (SIZE_MIB, 1 GiB by default) into HOST memory through a running
# marrowgate-daemon, the lease token traded for the memfd, the memfd mapped (MAP_POPULATE) and
# every byte copied out of the mapping, against `cp` of the same file to /dev/shm plus the same
# map and read, in the same run (bench/daemon_load.py). The daemon's pinned pools and its
# prefaulted host reserve (engine.cpu_shared_memory.prefault_bytes, MG_PREFAULT_MIB, SIZE_MIB by
# default: one memfd whose pages are allocated at the daemon's start) are made before the timed
# call, and the replica's memfd arena is the reserve's file, so the call pays no first touch of
# its pages; MG_PREFAULT_MIB=0 makes the arena a fresh memfd in the call, as without the reserve.
# Goal: at most 1.1x cp's time. Best of ROUNDS runs (default 3).
# usage: bench/compare_host_materialize.sh BUILD_DIR [SIZE_MIB] [THREADS] [ROUNDS]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-1024}
threads=${3:-4}
rounds=${4:-3}
prefault_mib=${MG_PREFAULT_MIB:-$size_mib}
out=$(mktemp -d "${TMPDIR:-/var/tmp}/mg-host-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/bench_lib.sh"
lines=()
for _ in $(seq "$rounds"); do
  echo "  (load average $(load_avg))"
  lines+=("$("${pin[@]}" /usr/bin/python3 "$(dirname "$0")/daemon_load.py" \
    --daemon "$build/daemon/app/marrowgate-daemon" --source "$(dirname "$0")/.." --dir "$out" \
    --mib "$size_mib" --threads "$threads" --cache warm --read --cp-baseline \
    --prefault-mib "$prefault_mib" |
    grep '^daemon_load ')")
done
python3 - "$threads" "${lines[@]}" <<'PY'
import sys
threads = sys.argv[1]
runs = [dict(w.split("=", 1) for w in line.split()[1:]) for line in sys.argv[2:]]
f = lambda r, *keys: sum(float(r[k]) for k in keys)
ours = min(f(r, "materialize_secs", "map_secs", "read_secs") for r in runs)
verified = min(f(r, "verified_secs", "map_secs", "read_secs") for r in runs)
cp = min(f(r, "cp_secs", "cp_map_secs", "cp_read_secs") for r in runs)
best = min(runs, key=lambda r: f(r, "materialize_secs", "map_secs", "read_secs"))
mib = int(runs[0]["bytes"]) / 2**20
prefault = int(runs[0]["prefault_mib"])
arena = (f"prefaulted host reserve {prefault} MiB" if prefault
         else "no prefaulted host reserve: a fresh memfd arena per call")
print(f"host materialize {mib:.0f} MiB (warm cache, {threads} threads, {arena}): "
      f"answer + map + read {ours:.3f} s "
      f"(call {float(best['materialize_secs']):.3f}, map {float(best['map_secs']):.3f}, "
      f"read {float(best['read_secs']):.3f}; to PASSED + map + read {verified:.3f} s), "
      f"cp to /dev/shm + map + read {cp:.3f} s, ratio {ours / cp:.3f} (goal <= 1.10)")
fill = min(float(r["fresh_fill_secs"]) for r in runs)
print(f"  reference: filling a fresh memfd mapping of the same size from one thread {fill:.3f} s "
      f"(the first-touch cost a host replica without the reserve pays here)")
PY
