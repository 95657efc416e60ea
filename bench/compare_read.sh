#!/usr/bin/env bash
# Reads one safetensors file (written here) into pinned host memory through our pump, and the
# same file with `cat > /dev/null`, `dd bs=16M` and `dd bs=16M iflag=direct`, in one run. Every
# read starts from a cold page cache when the script may drop it (root), else from a warm one.
# Prints each throughput, our ratio to the better of cat and buffered dd (goal >= 0.90,
# verification off), and our throughput with verification on beside the hashing rate.
# Each reader runs MG_READ_ROUNDS times (default 2) and its best round counts: these machines
# are noisy.
# usage: bench/compare_read.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-4096}
out=$(mktemp -d "${TMPDIR:-/var/tmp}/mg-read-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
file="$out/model.safetensors"
bytes=$((size_mib * 1024 * 1024))
MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
  "$build/bench/artifact_read" "$file" --prepare "$bytes"
sync

rounds=${MG_READ_ROUNDS:-2}
source "$(dirname "$0")/read_bench_lib.sh"
timed() {  # prints MiB/s of the command's read of $bytes
  reset_cache
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  python3 -c "print($bytes / ($end - $start) / 2**20)"
}
ours() {  # prints MiB/s as measured by the program itself
  reset_cache
  read -r b s < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "$build/bench/artifact_read" "$file" "$@")
  python3 -c "print($b / $s / 2**20)"
}

cat_rate=$(best timed cat "$file")
dd_rate=$(best timed dd if="$file" of=/dev/null bs=16M)
dd_direct_rate=$(best timed dd if="$file" of=/dev/null bs=16M iflag=direct)
ours_rate=$(best ours)
ours_mmap_rate=$(best ours --mmap)
ours_verify_rate=$(best ours --verify)
cat "$file" > /dev/null
read -r _ hb hs < <("$build/bench/hash_file" "$file")
hash_rate=$(python3 -c "print($hb / $hs / 2**20)")

python3 - "$cold" "$size_mib" "$cat_rate" "$dd_rate" "$dd_direct_rate" "$ours_rate" \
  "$ours_mmap_rate" "$ours_verify_rate" "$hash_rate" <<'PY'
import sys
cold, size = sys.argv[1] == "1", sys.argv[2]
cat, dd, ddd, ours, mmap, verify, hashing = map(float, sys.argv[3:])
best = max(cat, dd)
print(f"read {size} MiB ({'cold' if cold else 'warm'} page cache): cat {cat:.0f} MiB/s, "
      f"dd bs=16M {dd:.0f}, dd iflag=direct {ddd:.0f}, pump {ours:.0f} (mmap {mmap:.0f})")
print(f"read: pump / best of cat and dd = {max(ours, mmap) / best:.3f} (goal >= 0.90)")
print(f"read with verification (data multihash): {verify:.0f} MiB/s; hashing alone {hashing:.0f} MiB/s")
PY
