#!/usr/bin/env bash
# The part write of a persistence task (a host replica's bytes to a shared-disk part, synced)
# beside `dd if=/dev/zero bs=4M conv=fsync` of the same size to the same disk, in the same run;
# prints both throughputs, their ratio and the load averages.
# usage: bench/compare_persistence_write.sh BUILD_DIR [TARGET_DIR] [SIZE_MIB]   (default 4096 MiB)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench_lib.sh"
build=${1:-build-bench}
target=${2:-${TMPDIR:-/tmp}}
size_mib=${3:-4096}
out=$(mktemp -d "$target/mg-persist-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

best_ours=0; best_dd=0
for round in 1 2 3; do
  read -r _ bytes secs < <("${pin[@]}" "$build/bench/persistence_part_write" "$out" \
                             "$((size_mib * 1024 * 1024))")
  ours=$(python3 -c "print($bytes / $secs / 2**20)")
  start=$(date +%s.%N)
  "${pin[@]}" dd if=/dev/zero of="$out/dd.bin" bs=4M count="$((size_mib / 4))" conv=fsync \
    status=none
  end=$(date +%s.%N)
  rm -f "$out/dd.bin"
  theirs=$(python3 -c "print($bytes / ($end - $start) / 2**20)")
  best_ours=$(python3 -c "print(max($best_ours, $ours))")
  best_dd=$(python3 -c "print(max($best_dd, $theirs))")
done
python3 - "$best_ours" "$best_dd" "$(load_avg)" <<'PY'
import sys
ours, theirs, load = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print(f"persistence part write {ours:.0f} MiB/s, dd bs=4M conv=fsync {theirs:.0f} MiB/s, "
      f"ratio {ours / theirs:.3f} (goal >= 0.90); load {load}")
PY
