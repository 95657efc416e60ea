#!/bin/sh
# Runs one test program with a fresh temporary directory and the simulated GPU backend.
dir=$(mktemp -d "${TMPDIR:-/tmp}/mgtest.XXXXXX") || exit 1
TEST_TMPDIR="$dir"
MARROWGATE_CUDA_BACKEND=fake
export TEST_TMPDIR MARROWGATE_CUDA_BACKEND
"$@"
rc=$?
rm -rf "$dir"
exit $rc
