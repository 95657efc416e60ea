#!/usr/bin/env bash
# A prompt peer on a daemon's peer port, alone and under CONNECTIONS (1,100 by default)
# reconnecting connections from its own address that each send one whole request, read its
# answer and go quiet (MODE quiet, the default) or keep the next request begun (MODE begun)
# (bench/peer_port_flood.cc). Its TRIES tries (200) are counted and timed under each; a try under
# the flood is refused when every place of the address's share is at work, the flood's requests
# waiting for the daemon's event loop (goal: at least 90 % answered). A request kept begun is no
# work, so both modes should read alike. MG_BENCH_CPUS pins it (bench_lib.sh), e.g. to two cores.
# usage: bench/compare_peer_port_flood.sh BUILD_DIR [CONNECTIONS] [TRIES] [MODE]
set -euo pipefail
build=${1:-build-bench}
connections=${2:-1100}
tries=${3:-200}
mode=${4:-quiet}
source "$(dirname "$0")/bench_lib.sh"
out=$(mktemp -d "${TMPDIR:-/tmp}/mg-peer-flood-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
export MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake}
export TEST_TMPDIR="$out"

echo "load average before: $(load_avg)"
line=$("${pin[@]}" "$build/bench/peer_port_flood" "$connections" "$tries" "$mode" | tail -1)
python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
n = int(f["tries"])
print(f"prompt peer alone: {f['served_alone']} of {n} answered, "
      f"p50 {float(f['alone_p50_ms']):.3f} ms, p99 {float(f['alone_p99_ms']):.3f} ms")
share = int(f["served"]) / max(n, 1)
what = ("whole request answered then quiet" if f["mode"] == "quiet" else
        "whole request answered, then the next one kept begun")
print(f"prompt peer under {f['connections']} reconnecting connections of its address, each a "
      f"{what}: {f['served']} of {n} answered ({100 * share:.0f} %), "
      f"p50 {float(f['flood_p50_ms']):.3f} ms, p99 {float(f['flood_p99_ms']):.3f} ms, "
      f"max {float(f['flood_max_ms']):.3f} ms; {f['drops']} flood connections let go "
      f"(goal: at least 90 % answered)")
PY
