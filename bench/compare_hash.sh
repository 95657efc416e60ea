#!/usr/bin/env bash
# Hashes one file with our data multihash (4 MiB leaves) and with `openssl dgst -sha256` in the same
# run, from a warm page cache, and prints both throughputs and their ratio.
# usage: bench/compare_hash.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-1024}
out=$(mktemp -d "${TMPDIR:-/tmp}/mg-hash-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
file="$out/data.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
cat "$file" > /dev/null  # warm the page cache for both readers

best_ours=0; best_openssl=0
for round in 1 2 3; do
  read -r _ bytes secs < <("$build/bench/hash_file" "$file")
  ours=$(python3 -c "print($bytes / $secs / 2**20)")
  start=$(date +%s.%N)
  openssl dgst -sha256 "$file" > /dev/null
  end=$(date +%s.%N)
  theirs=$(python3 -c "print($bytes / ($end - $start) / 2**20)")
  best_ours=$(python3 -c "print(max($best_ours, $ours))")
  best_openssl=$(python3 -c "print(max($best_openssl, $theirs))")
done
python3 - "$best_ours" "$best_openssl" <<'PY'
import sys
ours, theirs = float(sys.argv[1]), float(sys.argv[2])
print(f"hash: marrowgate data multihash {ours:.0f} MiB/s, openssl dgst -sha256 {theirs:.0f} MiB/s, "
      f"ratio {ours / theirs:.3f} (goal >= 0.90)")
PY
