#!/usr/bin/env bash
# A client's own GPU memory filled by the daemon from a warm page cache: MaterializeIntoTarget (one
# storage) and MaterializeIntoMappedTarget (identity copy plan, a storage per tensor) of an
# imported safetensors file of SIZE_MIB (1 GiB by default), timed by the client
# (bench/target_calls_load), beside fio reading the same file warm in the same run (one job, 8 MiB
# blocks, psync) and the reference of a warm load (bench/memfd_pread: one reader preading the file
# into distinct prefaulted memory, where fio reads every block into one reused buffer). Goal: both
# calls >= 0.8 of fio. Best of ROUNDS calls (default 3); the load average is printed beside.
# usage: bench/compare_target_calls.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-1024}
rounds=${3:-3}
command -v fio > /dev/null || { echo "fio is missing (scripts/install-deps.sh installs it)"; exit 1; }
out=$(mktemp -d "${TMPDIR:-/var/tmp}/mg-target-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/bench_lib.sh"
echo "  (load average $(load_avg))"
line=$(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
  "${pin[@]}" "$build/bench/target_calls_load" "$size_mib" "$rounds" | grep '^target_calls ')
declare -A f
for kv in ${line#target_calls }; do f[${kv%%=*}]=${kv#*=}; done
file=${f[file]}
cat "$file" > /dev/null
fio_mibs=$("${pin[@]}" fio --name=read --filename="$file" --rw=read --bs=8192k --ioengine=psync \
  --invalidate=0 --numjobs=1 --size="$(stat -c %s "$file")" --output-format=json 2>/dev/null |
  python3 -c "import json,sys; print(json.load(sys.stdin)['jobs'][0]['read']['bw_bytes'] / 2**20)")
read -r ref_bytes ref_secs < <("${pin[@]}" "$build/bench/memfd_pread" "$file" 1 8192)
echo "  (load average $(load_avg))"
python3 - "${f[bytes]}" "${f[into_target_secs]}" "${f[mapped_secs]}" "$fio_mibs" \
  "$ref_bytes" "$ref_secs" <<'PY'
import sys
b, into, mapped, fio, rb, rs = (float(x) for x in sys.argv[1:])
mib = b / 2**20
ref = rb / rs / 2**20
print(f"caller GPU target {mib:.0f} MiB (warm cache, simulated GPU): fio {fio:.0f} MiB/s, "
      f"reference (pread into distinct memory) {ref:.0f} MiB/s")
for name, secs in (("MaterializeIntoTarget", into), ("MaterializeIntoMappedTarget", mapped)):
    rate = mib / secs
    print(f"  {name:28s} {secs:.3f} s {rate:8.0f} MiB/s  of fio {rate / fio:.2f} "
          f"(goal >= 0.80)  of reference {rate / ref:.2f}")
PY
