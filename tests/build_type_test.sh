#!/usr/bin/env bash
# The optimisation a configure picks: none named (no build type, no -O in the flags) builds
# RelWithDebInfo; the test tree's -O0 flags (the Makefile's `build/`) keep their own and no build
# type. Configures only, in TEST_TMPDIR.
set -uo pipefail
src=${1:?usage: build_type_test.sh SOURCE_DIR}
tmp=${TEST_TMPDIR:?}
fail=0

build_type_of() {  # TREE CMAKE_ARGS...: the CMAKE_BUILD_TYPE the configure left in the cache
  local tree=$tmp/$1
  shift
  if ! cmake -S "$src" -B "$tree" -G Ninja "$@" >"$tree.log" 2>&1; then
    echo "configure of $tree failed:" >&2
    cat "$tree.log" >&2
    return 1
  fi
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$tree/CMakeCache.txt"
}

check() {  # NAME WANT GOT
  if [ "$2" = "$3" ]; then
    echo "ok: $1 builds '${3}'"
  else
    echo "FAILED: $1 builds '${3}', want '${2}'" >&2
    fail=1
  fi
}

got=$(build_type_of plain) || exit 1
check "a configure without a build type" RelWithDebInfo "$got"
got=$(build_type_of test_tree -DCMAKE_C_FLAGS="-O0 -g0" -DCMAKE_CXX_FLAGS="-O0 -g0") || exit 1
check "the test tree's -O0 flags" "" "$got"
exit $fail
