#!/usr/bin/env bash
# Reads a view that narrows the last dimension of a float16 [R, 8192] tensor to half its columns
# (its rows are strided runs, read through the one-block cache) from a safetensors file written
# here, beside `dd bs=16M` of the whole file, in one run. Every read starts from a cold page cache
# when the script may drop it (root), else from a warm one. Prints both rates and the ratio of
# our source bytes per second to dd's (goal >= 0.90). Each reader runs MG_READ_ROUNDS times
# (default 2); the best round counts.
# usage: bench/compare_view_read.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-2048}
out=$(mktemp -d "${TMPDIR:-/var/tmp}/mg-view-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
file="$out/model.safetensors"
"$build/bench/view_read" "$file" --prepare $((size_mib * 1024 * 1024))
bytes=$(stat -c %s "$file")
sync

rounds=${MG_READ_ROUNDS:-2}
source "$(dirname "$0")/read_bench_lib.sh"
dd_rate() {
  reset_cache
  local start end
  start=$(date +%s.%N)
  dd if="$file" of=/dev/null bs=16M > /dev/null 2>&1
  end=$(date +%s.%N)
  python3 -c "print($bytes / ($end - $start) / 2**20)"
}
view_rate() {
  reset_cache
  read -r b s < <("$build/bench/view_read" "$file")
  python3 -c "print($b / $s / 2**20)"
}
dd_best=$(best dd_rate)
view_best=$(best view_rate)
python3 - "$cold" "$size_mib" "$dd_best" "$view_best" <<'PY'
import sys
cold, size, dd, view = sys.argv[1] == "1", sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
print(f"view read of {size} MiB, last dimension halved ({'cold' if cold else 'warm'} page cache): "
      f"dd bs=16M {dd:.0f} MiB/s, view source bytes {view:.0f} MiB/s")
print(f"view read: source bytes per second / dd = {view / dd:.3f} (goal >= 0.90)")
PY
