#!/usr/bin/env bash
# An assembly seal over SIZE_MIB (default 1024) of bytes in four pieces registered in a daemon
# (SealAssembly, hashing the pieces into the sealed id) beside `openssl dgst -sha256` of the same
# bytes (goal >= 0.90), and the proof commitments of one replicated tensor of SIZE_MIB in
# simulated GPU memory beside the same (goal >= 0.80). Each figure is the best of MG_SEAL_ROUNDS
# runs (default 1); the load average is printed with them.
# usage: bench/compare_assembly_seal.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
build=${1:-build}
size_mib=${2:-1024}
rounds=${MG_SEAL_ROUNDS:-1}
out=$(mktemp -d "${TMPDIR:-/tmp}/mg-seal-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
export MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake}
export MARROWGATE_FAKE_CUDA_DEVICE_BYTES=${MARROWGATE_FAKE_CUDA_DEVICE_BYTES:-$(((size_mib + 512) << 20))}
export TEST_TMPDIR="$out"

openssl_rate() {
  local start end
  start=$(date +%s.%N)
  openssl dgst -sha256 "$1" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print($(stat -c %s "$1") / ($end - $start) / 2**20)"
}

best_seal=0; best_seal_ref=0; best_proof=0; best_proof_ref=0
for round in $(seq "$rounds"); do
  read -r bytes seconds < <("$build/bench/assembly_seal_load" seal "$size_mib" "$out/seal.bin")
  best_seal=$(python3 -c "print(max($best_seal, $bytes / $seconds / 2**20))")
  best_seal_ref=$(python3 -c "print(max($best_seal_ref, $(openssl_rate "$out/seal.bin")))")
  rm -f "$out/seal.bin"
  read -r bytes seconds < <("$build/bench/assembly_seal_load" proof "$size_mib" "$out/proof.bin")
  best_proof=$(python3 -c "print(max($best_proof, $bytes / $seconds / 2**20))")
  best_proof_ref=$(python3 -c "print(max($best_proof_ref, $(openssl_rate "$out/proof.bin")))")
  rm -f "$out/proof.bin"
done
python3 - "$best_seal" "$best_seal_ref" "$best_proof" "$best_proof_ref" "$size_mib" <<'PY'
import os, sys
seal, seal_ref, proof, proof_ref = map(float, sys.argv[1:5])
print(f"SealAssembly of {sys.argv[5]} MiB in four pieces {seal:.0f} MiB/s, openssl dgst -sha256 "
      f"{seal_ref:.0f} MiB/s, ratio {seal / seal_ref:.3f} (goal >= 0.90)")
print(f"proof commitments of a {sys.argv[5]} MiB replicated tensor {proof:.0f} MiB/s, openssl dgst "
      f"-sha256 {proof_ref:.0f} MiB/s, ratio {proof / proof_ref:.3f} (goal >= 0.80)")
print("load average %.2f %.2f %.2f" % os.getloadavg())
PY
