#!/usr/bin/env bash
# Stages one inline payload of SIZE_MIB (1 GiB by default) as a byte-artifact body through fast
# CPU staging, strict (SHA-256 computed while the bytes are copied) beside `openssl dgst -sha256`
# of the same bytes in /dev/shm, and by layout and size only beside a memcpy of them into memory
# faulted in beforehand, in the same run; prints both ratios (goals >= 0.85 and >= 0.80) with the
# load averages. The body's host arena is the engine's prefaulted memory file (see
# bench/body_staging.cc). MG_BENCH_CPUS pins both sides (bench_lib.sh).
# usage: bench/compare_body_staging.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-1024}
rounds=${3:-3}
out=$(mktemp -d /dev/shm/mg-body-staging.XXXXXX)
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/bench_lib.sh"
file="$out/payload.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"

echo "load average before: $(load_avg)"
line=$(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
  "${pin[@]}" "$build/bench/body_staging" "$file" "$rounds" | tail -1)
best_openssl=1e30
for round in $(seq "$rounds"); do
  start=$(date +%s.%N)
  theirs=$("${pin[@]}" openssl dgst -sha256 "$file" | awk '{print $NF}')
  end=$(date +%s.%N)
  best_openssl=$(python3 -c "print(min($best_openssl, $end - $start))")
done
echo "load average after: $(load_avg)"
python3 - "$line" "$best_openssl" "$theirs" <<'PY'
import sys
f = dict(w.split("=") for w in sys.argv[1].split()[1:])
openssl_secs, openssl_digest = float(sys.argv[2]), sys.argv[3]
if f["sha256"] != openssl_digest:
    sys.exit(f"digest differs: ours {f['sha256']} openssl {openssl_digest}")
mib = int(f["bytes"]) / 2**20
strict, sized, memcpy = (mib / float(f[k]) for k in ("strict_secs", "sized_secs", "memcpy_secs"))
openssl = mib / openssl_secs
print(f"body staging (strict, streamed SHA-256): {strict:.0f} MiB/s, openssl dgst -sha256 "
      f"{openssl:.0f} MiB/s, ratio {strict / openssl:.3f} (goal >= 0.85)")
print(f"body staging (layout and size): {sized:.0f} MiB/s, memcpy into prefaulted memory "
      f"{memcpy:.0f} MiB/s, ratio {sized / memcpy:.3f} (goal >= 0.80)")
PY
