#!/usr/bin/env bash
# Imports a directory of FILES safetensors files totalling SIZE_MIB (default 2048 in 8 files of
# 4 MiB tensors) with its data hashed, beside `openssl dgst -sha256` of the same files in the same
# run, both from a warm page cache. Goal: at least 0.90 of openssl's throughput. MG_BENCH_CPUS
# pins both to those cores (bench_lib.sh).
# usage: bench/compare_import.sh BUILD_DIR [SIZE_MIB] [FILES]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-2048}
files=${3:-8}
rounds=${MG_IMPORT_ROUNDS:-3}
dir=$(mktemp -d "${TMPDIR:-/tmp}/mg-import-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
model="$dir/model"
mkdir -p "$model"
python3 - "$model" "$size_mib" "$files" <<'PY'
import json, os, struct, sys
out, size_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per_file = size_mib * 2**20 // files
leaf = 4 * 2**20
chunk = os.urandom(leaf)
for f in range(files):
    count = max(1, per_file // leaf)
    header = {f"w{f}_{i}": {"dtype": "U8", "shape": [leaf], "data_offsets": [i * leaf, (i + 1) * leaf]}
              for i in range(count)}
    text = json.dumps(header).encode()
    with open(os.path.join(out, f"model-{f:05d}.safetensors"), "wb") as fh:
        fh.write(struct.pack("<Q", len(text)) + text)
        for _ in range(count):
            fh.write(chunk)
PY
source "$(dirname "$0")/bench_lib.sh"
cat "$model"/*.safetensors > /dev/null  # warm the page cache
echo "  (load average $(load_avg))"
read -r bytes import_s < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} \
  TEST_TMPDIR="$dir" "${pin[@]}" "$build/bench/disk_import" "$model" "$rounds")
best_openssl=0
for round in $(seq "$rounds"); do
  start=$(date +%s.%N)
  "${pin[@]}" openssl dgst -sha256 "$model"/*.safetensors > /dev/null
  end=$(date +%s.%N)
  best_openssl=$(python3 -c "print(max($best_openssl, $bytes / ($end - $start) / 2**20))")
done
python3 - "$bytes" "$import_s" "$best_openssl" <<'PY'
import sys
size, seconds, openssl = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
rate = size / seconds / 2**20
print(f"disk import with hashing {rate:.0f} MiB/s, openssl dgst -sha256 {openssl:.0f} MiB/s, "
      f"ratio {rate / openssl:.3f} (goal >= 0.90)")
PY
