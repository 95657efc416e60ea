#!/usr/bin/env bash
# Put rate and shutdown time of one daemon against the byte-artifact bodies it holds, from 0 to
# the default bound of byte_artifact_routing.max_bodies (262,144): puts of BATCH eight-byte bodies
# (8,192 by default) until HELD are held, then SIGTERM, once for each HELD. Both should stay flat:
# the ratio of the last batch's time to the first's near 1, and the shutdown time growing no
# faster than the bodies held. MG_BENCH_CPUS pins it (bench_lib.sh).
# usage: bench/compare_bodies_held.sh BUILD_DIR [BATCH]
set -euo pipefail
build=${1:-build-bench}
batch=${2:-8192}
out=$(mktemp -d "${TMPDIR:-/tmp}/mg-bodies-held.XXXXXX")
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/bench_lib.sh"

echo "load average before: $(load_avg)"
for held in 0 65536 131072 262144; do
  MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "${pin[@]}" "$build/bench/bodies_held" "$held" "$batch" >"$out/held_$held.txt"
done
echo "load average after: $(load_avg)"
python3 - "$out" <<'PY'
import pathlib, sys
out = pathlib.Path(sys.argv[1])
def rows(path):
    for line in path.read_text().split("\n"):
        if line:
            yield line.split()[0], dict(w.split("=") for w in line.split()[1:])
puts = [f for name, f in rows(out / "held_262144.txt") if name == "bodies_held_put"]
print("bodies held   put rate (bodies/s)")
for f in puts:
    held = int(f["held_before"])
    if held % 32768 == 0 or f is puts[-1]:
        print(f"{held:>11}   {int(f['batch']) / float(f['secs']):>10.0f}")
first, last = float(puts[0]["secs"]), float(puts[-1]["secs"])
print(f"last batch / first batch: {last / first:.2f} (flat: near 1)")
print("bodies held   shutdown (s)")
for held in (0, 65536, 131072, 262144):
    for name, f in rows(out / f"held_{held}.txt"):
        if name == "bodies_held_shutdown":
            print(f"{held:>11}   {float(f['secs']):>10.2f}  exit={f['exit']}")
PY
