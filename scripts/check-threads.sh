#!/usr/bin/env bash
# `make check-threads`: clang's -Wthread-safety over every source file of our own, syntax only;
# with it, warning groups and pragmas that clang does not know.
set -euo pipefail
cd "$(dirname "$0")/.."
# Without the tests' precompiled header: syntax-only checks never build it, and each file is then
# checked with exactly the includes it names. Without unity batches, so that the compile commands
# name every source file.
cmake -S . -B build-tsa -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O0" -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DMG_UNITY_BUILD=OFF >/dev/null
# Generated schema headers are needed to parse our sources; build only the generation steps.
gen_targets=$(ninja -C build-tsa -t targets all | sed -n 's/^\([A-Za-z0-9_]*_gen\): phony$/\1/p')
if [ -n "$gen_targets" ]; then ninja -C build-tsa ${JOBS:+-j "$JOBS"} $gen_targets >/dev/null; fi
python3 - "$PWD" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
root = sys.argv[1]
entries = json.load(open(os.path.join(root, "build-tsa", "compile_commands.json")))
own = [e for e in entries
       if e["file"].startswith(root + "/") and "/build-tsa/" not in e["file"]
       and e["file"].endswith(".cc")]
def check(e):
    args = shlex.split(e["command"])
    # drop the launcher and the output arguments; keep includes, defines and flags
    while args and not args[0].endswith("clang++"):
        args.pop(0)
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD") or a.startswith("-Werror"):
            continue
        out.append(a)
    # A warning group or a pragma that clang does not know is an error too: the clang builds
    # (the fuzz step of `make test-asan`) build our sources with -Werror, where a GCC-only
    # diagnostic pragma stops the build.
    cmd = out + ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
                 "-Werror=unknown-warning-option", "-Werror=unknown-pragmas"]
    r = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
    return e["file"], r.returncode, r.stderr
failed = 0
# JOBS when set, else the CPUs this process may run on (taskset, a CI runner's share).
jobs = int(os.environ.get("JOBS") or len(os.sched_getaffinity(0)))
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for f, rc, err in pool.map(check, own):
        if rc != 0:
            failed += 1
            print(err)
print(f"check-threads: {len(own)} files, {failed} with errors")
sys.exit(1 if failed else 0)
PY
