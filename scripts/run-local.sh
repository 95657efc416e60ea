#!/usr/bin/env bash
# `make run`: builds the daemon and runs it in the foreground with examples/local.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! grep -q 'marrowgate-daemon' build/build.ninja 2>/dev/null; then
  echo "make run: there is no daemon executable yet (marrowgate-daemon is not built by this tree)" >&2
  exit 1
fi
cmake --build build -j "$(nproc)" --target marrowgate-daemon
exec build/daemon/app/marrowgate-daemon --config=examples/local.yaml
