#!/usr/bin/env bash
# `make bench`: every benchmark program and comparison script, in one run.
set -euo pipefail
build=${1:-build-bench}
cd "$(dirname "$0")/.."
"$build/bench/artifact_hash_bench"
"$build/bench/batch_slice_bench"
"$build/bench/verification_prune_bench"
"$build/bench/region_register_bench"
bash bench/compare_hash.sh "$build"
# The pinned-memory benchmarks measure slice and slot bookkeeping, not page-locking, so they run
# on the simulated GPU backend (which needs a test environment variable) unless one is chosen.
pinned_tmp=$(mktemp -d "${TMPDIR:-/tmp}/mg-pinned-bench.XXXXXX")
MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$pinned_tmp" \
  "$build/bench/pinned_memory_bench"
rm -rf "$pinned_tmp"
bash bench/compare_read.sh "$build"
bash bench/compare_view_read.sh "$build"
bash bench/compare_mtcp.sh "$build"
bash bench/compare_communicator.sh "$build"
bash bench/compare_load.sh "$build"
bash bench/compare_host_materialize.sh "$build"
bash bench/compare_target_calls.sh "$build"
bash bench/compare_p2p.sh "$build"
bash bench/compare_peer_fetch.sh "$build"
bash bench/compare_peer_fetch_rdma.sh "$build"
bash bench/compare_payload_ref.sh "$build"
bash bench/compare_registration.sh "$build"
bash bench/compare_assembly_seal.sh "$build"
bash bench/compare_import.sh "$build"
bash bench/compare_body_staging.sh "$build"
bash bench/compare_small_body_puts.sh "$build"
bash bench/compare_handle_crowd.sh "$build"
bash bench/compare_peer_port_flood.sh "$build"
bash bench/compare_bodies_held.sh "$build"
bash bench/compare_verified_load.sh "$build"
