#!/usr/bin/env bash
# Memfd fetches on the local handle socket under a crowd: PROCESSES processes (256 by default)
# each hold two connections that send nothing and reopen each one the daemon drops; then under
# floods of requests begun and never finished (the opcode byte alone, each connection reopened as
# the daemon refuses or drops it), from one process holding 4,096 and from 64 processes holding
# 64 each. Another process's FETCHES fetches (100) are timed under each, beside the same fetches
# with nobody else there in the same run; under a flood each waits at most 10 s to connect and as
# long for its reply. Every fetch must be served. MG_BENCH_CPUS pins it (bench_lib.sh).
# usage: bench/compare_handle_crowd.sh BUILD_DIR [PROCESSES] [FETCHES]
set -euo pipefail
build=${1:-build-bench}
processes=${2:-256}
fetches=${3:-100}
source "$(dirname "$0")/bench_lib.sh"

failed=0
# One run: PROCESSES CONNECTIONS MODE TIMEOUT_MS.
run() {
  local line
  line=$("${pin[@]}" "$build/bench/local_handle_crowd" "$1" "$2" "$fetches" "$3" "$4" | tail -1) ||
    failed=1
  python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
alone, crowd = float(f["alone_p50_ms"]), float(f["crowd_p50_ms"])
what = ("reconnecting idle connections" if f["mode"] == "idle"
        else "begun requests (a flood)")
print(f"memfd fetch alone: p50 {alone:.3f} ms, p99 {float(f['alone_p99_ms']):.3f} ms "
      f"({f['served_alone']} of {f['fetches']} served)")
print(f"memfd fetch under {f['processes']} processes x {f['connections']} {what}: "
      f"{f['served']} of {f['fetches']} served, p50 {crowd:.3f} ms, "
      f"p99 {float(f['crowd_p99_ms']):.3f} ms, max {float(f['crowd_max_ms']):.3f} ms; "
      f"p50 ratio {crowd / max(alone, 1e-6):.0f} (goal: every fetch served)")
PY
}

echo "load average before: $(load_avg)"
run "$processes" 2 idle 60000
run 1 4096 begun 10000
run 64 64 begun 10000
echo "load average after: $(load_avg)"
exit "$failed"
