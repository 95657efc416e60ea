#!/usr/bin/env bash
# A stable-DRAM registration of SIZE_MIB fed in CHUNK_MIB chunks, begin to commit, beside
# `dd bs=CHUNK_MIB` from /dev/zero into /dev/shm (both write fresh shared memory; goal >= 0.80 of
# dd for the feed) and `openssl dgst -sha256` of the same bytes (goal >= 0.90 for the commit,
# which hashes the region). Each figure is the best of MG_REG_ROUNDS runs (default 3).
# usage: bench/compare_registration.sh BUILD_DIR [SIZE_MIB] [CHUNK_MIB]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-1024}
chunk_mib=${3:-16}
rounds=${MG_REG_ROUNDS:-3}
out=$(mktemp -d /dev/shm/mg-reg-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
file="$out/data.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"

best_feed=0; best_commit=0; best_dd=0; best_openssl=0
for round in $(seq "$rounds"); do
  read -r bytes feed commit < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} \
    TEST_TMPDIR="$out" "$build/bench/registration_feed" "$file" "$chunk_mib")
  start=$(date +%s.%N)
  dd if=/dev/zero of="$out/dd.bin" bs="${chunk_mib}M" count="$((size_mib / chunk_mib))" \
    status=none
  end=$(date +%s.%N)
  rm -f "$out/dd.bin"
  dd_rate=$(python3 -c "print($bytes / ($end - $start) / 2**20)")
  start=$(date +%s.%N)
  openssl dgst -sha256 "$file" > /dev/null
  end=$(date +%s.%N)
  openssl_rate=$(python3 -c "print($bytes / ($end - $start) / 2**20)")
  best_feed=$(python3 -c "print(max($best_feed, $bytes / $feed / 2**20))")
  best_commit=$(python3 -c "print(max($best_commit, $bytes / $commit / 2**20))")
  best_dd=$(python3 -c "print(max($best_dd, $dd_rate))")
  best_openssl=$(python3 -c "print(max($best_openssl, $openssl_rate))")
done
python3 - "$best_feed" "$best_dd" "$best_commit" "$best_openssl" <<'PY'
import sys
feed, dd, commit, openssl = map(float, sys.argv[1:])
print(f"registration feed {feed:.0f} MiB/s, dd into /dev/shm {dd:.0f} MiB/s, "
      f"ratio {feed / dd:.3f} (goal >= 0.80)")
print(f"registration commit hash {commit:.0f} MiB/s, openssl dgst -sha256 {openssl:.0f} MiB/s, "
      f"ratio {commit / openssl:.3f} (goal >= 0.90)")
PY
