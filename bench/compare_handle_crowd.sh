#!/usr/bin/env bash
# Memfd fetches on the local handle socket under a crowd: PROCESSES processes (256 by default)
# each hold two connections that send nothing and reopen each one the daemon drops; another
# process's FETCHES fetches (100) are timed, beside the same fetches with nobody else there in the
# same run. Every fetch under the crowd must be served. MG_BENCH_CPUS pins it (bench_lib.sh).
# usage: bench/compare_handle_crowd.sh BUILD_DIR [PROCESSES] [FETCHES]
set -euo pipefail
build=${1:-build-bench}
processes=${2:-256}
fetches=${3:-100}
source "$(dirname "$0")/bench_lib.sh"

echo "load average before: $(load_avg)"
line=$("${pin[@]}" "$build/bench/local_handle_crowd" "$processes" 2 "$fetches" | tail -1)
echo "load average after: $(load_avg)"
python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
alone, crowd = float(f["alone_p50_ms"]), float(f["crowd_p50_ms"])
print(f"memfd fetch alone: p50 {alone:.3f} ms, p99 {float(f['alone_p99_ms']):.3f} ms "
      f"({f['served_alone']} of {f['fetches']} served)")
print(f"memfd fetch under {f['processes']} processes x {f['connections']} reconnecting "
      f"connections: {f['served']} of {f['fetches']} served, p50 {crowd:.3f} ms, "
      f"p99 {float(f['crowd_p99_ms']):.3f} ms, max {float(f['crowd_max_ms']):.3f} ms; "
      f"p50 ratio {crowd / max(alone, 1e-6):.0f} (goal: every fetch served)")
PY
