#!/usr/bin/env bash
# A verified host load beside a plain parallel reader, cold and warm, in one run
# (bench/verified_host_load.py): MaterializeReplica into HOST memory of one 1 GiB safetensors
# file and of a 3-shard model of the same size, timed to WaitReplicaVerification PASSED, every
# byte compared over the local handle socket afterwards, against ../shared/bench/plain_reader.c
# (pread 4 MiB blocks into a fresh memfd mapping and SHA-256 each) at 4, 8 and 16 threads on the
# same files. Cold loads drop the page cache (as root; skipped otherwise, and said so).
# Goal: cold >= 0.85 and warm >= 0.70 of the best plain-reader figure. Best of ROUNDS (3); every
# round's figures are printed too, and the machine's state (bench_lib.sh machine_state) before
# and after.
# usage: bench/compare_verified_load.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-1024}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
reader=${MG_PLAIN_READER:-$here/../../shared/bench/plain_reader.c}
if [ ! -f "$reader" ]; then
  echo "verified host load: no plain reader at $reader (set MG_PLAIN_READER); skipped"
  exit 0
fi
out=$(mktemp -d "${TMPDIR:-/var/tmp}/mg-verified-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
source "$here/bench_lib.sh"
machine_state
/usr/bin/python3 "$here/verified_host_load.py" --daemon "$build/daemon/app/marrowgate-daemon" \
  --source "$here/.." --reader "$reader" --dir "$out/run" --mib "$size_mib" --rounds "$rounds"
machine_state
