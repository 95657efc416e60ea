#!/usr/bin/env bash
# Puts BODIES byte-artifact bodies of BODY_BYTES (100000 of 8 bytes by default) on a live store
# engine as a home does and prints the rate with the descriptors and resident bytes each body
# costs the daemon's process, beside the same bytes as strings in a hash map in the same run (the
# least a table of bodies can cost) and the ratio of the two memories. Small bodies share packed
# host slabs: the goal is no descriptor per body. MG_BENCH_CPUS pins it (bench_lib.sh).
# usage: bench/compare_small_body_puts.sh BUILD_DIR [BODIES] [BODY_BYTES]
set -euo pipefail
build=${1:-build-bench}
bodies=${2:-100000}
body_bytes=${3:-8}
out=$(mktemp -d "${TMPDIR:-/tmp}/mg-small-bodies.XXXXXX")
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/bench_lib.sh"

echo "load average before: $(load_avg)"
line=$(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
  "${pin[@]}" "$build/bench/small_body_puts" "$bodies" "$body_bytes" | tail -1)
echo "load average after: $(load_avg)"
python3 - "$line" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
n = int(f["bodies"])
ours, theirs = float(f["rss_bytes_per_body"]), float(f["map_rss_bytes_per_body"])
print(f"small body puts ({n} of {f['body_bytes']} bytes): {n / float(f['secs']):.0f} bodies/s, "
      f"{float(f['fds_per_body']):.4f} descriptors and {ours:.0f} bytes of memory per body "
      f"(goal: 0 descriptors)")
print(f"the same bytes in a hash map: {n / float(f['map_secs']):.0f} bodies/s, {theirs:.0f} bytes "
      f"per body; memory ratio {ours / max(theirs, 1.0):.1f}")
PY
