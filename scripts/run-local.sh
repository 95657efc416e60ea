#!/usr/bin/env bash
# `make run`: builds marrowgate-daemon in the optimised tree build-run (`make test`'s tree, build,
# is built -O0 for quick compiles) and runs it in the foreground with examples/local.yaml (gRPC on
# 127.0.0.1:50051), or with the file $CONFIG names (`make run CONFIG=my.yaml`). $JOBS caps the
# build's parallel jobs (`make run JOBS=2`). Stop it with Ctrl-C.
#
# The daemon itself never falls back to the simulated GPU backend, and refuses it outside a test
# environment. On a host without a usable GPU (no /dev/nvidia0, no working driver, or a build
# without the real backend) this script selects the simulated backend for the run, makes the run a
# test environment (TEST_TMPDIR, the simulated GPU's scratch directory), gives it a runtime
# directory of its own, and says so in one line.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build-run
cmake --build "$tree" -j "${JOBS:-$(nproc)}" --target marrowgate-daemon
# The trusted disk root of examples/local.yaml (server.storage_path).
mkdir -p build/run-local/storage

gpu_usable() {
  [ -e /dev/nvidia0 ] || return 1
  command -v nvidia-smi >/dev/null 2>&1 && { nvidia-smi -L >/dev/null 2>&1 || return 1; }
  grep -q 'MG_HAVE_CUDA_RUNTIME=1' "$tree/build.ninja" 2>/dev/null || return 1
}

if ! gpu_usable; then
  sim_dir="$PWD/build/run-local"
  mkdir -p "$sim_dir"
  export MARROWGATE_CUDA_BACKEND=fake
  export TEST_TMPDIR="$sim_dir"
  # The simulated run keeps its runtime tree (identity, sockets) apart from a real daemon's.
  export MARROWGATE_HOME="${MARROWGATE_HOME:-$sim_dir/home}"
  echo "make run: no usable GPU on this host; using the simulated GPU backend (MARROWGATE_CUDA_BACKEND=fake, runtime root $MARROWGATE_HOME)"
fi
exec "$tree/daemon/app/marrowgate-daemon" --config="${CONFIG:-examples/local.yaml}"
