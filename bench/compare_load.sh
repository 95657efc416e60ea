#!/usr/bin/env bash
# What it compares: each road of a load into memory (the replica, the ingestion, the daemon, the
# GPU, mapped, target and binding roads) against fio reading the same file in the same run with as
# many readers and the same block size, that is, the road's reading alone against a plain read.
# Its daemon row (a verified MaterializeReplica) is held to min(fio, hash): fio reads and hashes
# nothing, and the hash runs over bytes already in memory, each of the two alone on the cores,
# while the load does both at once on those cores; so that row asks more than
# bench/compare_verified_load.sh, whose plain reader does the load's own work (it preads every
# block into fresh memory and hashes it) and whose goals are against its best thread count. Its
# figure is therefore lower than that bench's for the same load: the two answer different
# questions (how near a load's reading comes to the disk's, and how near a verified load comes to
# the simplest program that reads and checks the same bytes).
#
# Load roads measured the same way, one row each, beside fio reading the same file in the same
# run: N parallel readers, each 1/N of the file, the same block size (the pinned slice), psync,
# direct=1 when our readers use O_DIRECT. Cold page cache where it can be dropped (root), else
# warm. Rows: a memfd host replica loaded from a safetensors file, into a fresh arena and a second
# time into pages that exist (release_memory(CPU) keeps the region). The disk source keeps the
# file mapped for the process's life, so the second load finds its pages in memory even after the
# cache is dropped: it is compared with fio over a warm cache. Goal: the second load >= 0.90 of
# fio. Every warm row also prints the reference of a warm load beside fio (bench/memfd_pread: the
# same readers and block size preading the file straight into a memfd whose pages were stored to
# before timing: each byte moved once into distinct memory, where warm fio reads every block into
# one reused buffer that stays in cache), and the warm goals are against it. "direct" asks for O_DIRECT, which our readers use only where offset, address and length
# are aligned (a safetensors data section usually is not). Each figure is the best of
# MG_LOAD_ROUNDS runs (default 2). MG_LOAD_ROWS picks the row groups (default "replica ingest
# daemon gpu gpudaemon mapped target binding"); MG_LOAD_DAEMON names the daemon binary of the daemon
# and gpudaemon rows (default the build's); MG_BENCH_CPUS pins every measured command to those cores (taskset list); every group
# prints the load average it ran under. The ingest and daemon rows make their host arenas from a
# prefaulted host reserve of MG_LOAD_PREFAULT_MIB (default SIZE_MIB; 0 = none): one memfd whose
# pages were allocated before the timed call (the daemon's engine.cpu_shared_memory.prefault_bytes),
# refilled between calls outside the timing; the replica rows always load into a fresh arena.
set -euo pipefail
build=${1:-build-bench}
size_mib=${2:-4096}
shift $(( $# > 2 ? 2 : $# ))
readers_list=("$@")
[ ${#readers_list[@]} -eq 0 ] && readers_list=(1 4 8)
rows=${MG_LOAD_ROWS:-replica ingest daemon gpu gpudaemon mapped target binding}
wants() { [[ " $rows " == *" $1 "* ]]; }
command -v fio > /dev/null || { echo "fio is missing (scripts/install-deps.sh installs it)"; exit 1; }
out=$(mktemp -d "${TMPDIR:-/var/tmp}/mg-load-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
file="$out/model.safetensors"
bytes=$((size_mib * 1024 * 1024))
bs_kib=${MG_LOAD_BS_KIB:-8192}
export MG_LOAD_BS_KIB=$bs_kib
prefault_mib=${MG_LOAD_PREFAULT_MIB:-$size_mib}
export MG_LOAD_PREFAULT_MIB=$prefault_mib
if wants replica || wants ingest || wants gpu || wants mapped || wants target; then
  MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "$build/bench/artifact_read" "$file" --prepare "$bytes"
  sync
fi
rounds=${MG_LOAD_ROUNDS:-2}
# MG_LOAD_EVICT=1: cold without dropping the whole machine's page cache (a shared machine): before
# each cold read only the file read next is evicted (posix_fadvise DONTNEED, by dd's nocache), and
# the daemon rows evict their file the same way before the timed call.
evict=${MG_LOAD_EVICT:-0}
[ "$evict" = 1 ] && export MG_BENCH_WARM=1
source "$(dirname "$0")/read_bench_lib.sh"
if [ "$evict" = 1 ]; then
  cold=1
  reset_cache() { sync; dd if="$file" iflag=nocache count=0 status=none; }
fi

ref_rate() {  # N -> MiB/s of the reference load ($file warmed first)
  cat "$file" > /dev/null
  read -r b s < <("${pin[@]}" "$build/bench/memfd_pread" "$file" "$1" "$bs_kib")
  python3 -c "print($b / $s / 2**20)"
}

fio_rate() {  # N DIRECT [warm] -> MiB/s over the whole file ($file)
  # fio drops the file's cached pages before it reads unless told not to (invalidate): a warm
  # figure keeps them.
  local keep=1
  if [ "${3:-}" = warm ]; then cat "$file" > /dev/null; keep=0; else
    reset_cache
    # What a cold read starts with, for the rows to print (fio's invalidate drops the rest).
    fincore --bytes --noheadings --output RES "$file" > "$out/fio_cold_cached" 2>/dev/null || true
  fi
  local n=$1 direct=$2 file_bytes
  file_bytes=$(stat -c %s "$file")
  local part=$(( (file_bytes / n) / 4096 * 4096 ))
  "${pin[@]}" fio --name=load --filename="$file" --rw=read --bs="${bs_kib}k" --ioengine=psync \
    --direct="$direct" --invalidate="$keep" --numjobs="$n" --size="$part" \
    --offset_increment="$part" \
    --group_reporting --output-format=json 2>/dev/null |
    python3 -c "import json,sys; print(json.load(sys.stdin)['jobs'][0]['read']['bw_bytes'] / 2**20)"
}
ours_rates() {  # N FLAG -> "fresh second" MiB/s
  reset_cache
  read -r b f s < <(MG_LOAD_DROP_CACHES=$([ "$evict" = 1 ] && echo 0 || echo "$cold") \
    MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "${pin[@]}" "$build/bench/replica_load" "$out" "$1" ${2:+"$2"})
  python3 -c "print($b / $f / 2**20, $b / $s / 2**20)"
}
best_pair() {  # best of $rounds runs of a command printing two numbers, by each column
  local a=0 b=0 x y
  for _ in $(seq "$rounds"); do
    read -r x y < <("$@")
    a=$(python3 -c "print(max($a, $x))"); b=$(python3 -c "print(max($b, $y))")
  done
  echo "$a $b"
}

echo "load ${size_mib} MiB, block ${bs_kib} KiB, $([ "$cold" -eq 1 ] && echo cold || echo warm) page cache" \
  "$([ "$evict" = 1 ] && echo "(the file evicted before each cold read)")"
if [ "$prefault_mib" -gt 0 ]; then
  echo "host arenas of the LOAD_ONLY, AUTO and daemon rows: prefaulted host reserve ${prefault_mib} MiB"
else
  echo "host arenas of the LOAD_ONLY, AUTO and daemon rows: fresh memfd, no prefaulted host reserve"
fi
printf "%-34s %8s %10s %10s %10s %8s\n" road readers "fio MiB/s" "ref MiB/s" "ours MiB/s" ratio
echo "  (ratio: of ref on warm rows, of fio on cold ones, of min(ref, hash) for the digest)"
wants replica && for n in "${readers_list[@]}"; do
  echo "  (load average $(load_avg))"
  for mode in buffered direct; do
    d=0; flag=""
    if [ "$mode" = direct ]; then d=1; flag=--direct; fi
    f=$(best fio_rate "$n" "$d")
    fw=$(best fio_rate "$n" "$d" warm)
    r=$(best ref_rate "$n")
    read -r fresh second < <(best_pair ours_rates "$n" "$flag")
    python3 - "$n" "$mode" "$f" "$fw" "$fresh" "$second" "$r" <<'PY'
import sys
n, mode, fio, fio_warm, fresh, second, ref = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
print(f"{'memfd host replica, ' + mode + ', fresh':34} {n:>8} {fio:10.0f} {'-':>10} {fresh:10.0f} {fresh / fio:8.3f}")
print(f"{'memfd host replica, ' + mode + ', second':34} {n:>8} {fio_warm:10.0f} {ref:10.0f} {second:10.0f} {second / ref:8.3f}  (warm; goal >= 0.90)")
PY
  done
done

# LOAD_ONLY requests through the materialization service, whose disk ingestion is the ingestion
# pipeline, into a host replica (a fresh memfd arena of the new replica each time, made by the
# replica at creation), beside fio over a warm cache (the
# untimed first ingestion warms it): a read-only source whose descriptor carries a trusted data
# multihash (no digest; goal >= 0.90 of the reference), and the same with the full digest (leaves
# hashed in parallel on the process's hashing pool while the reads fill them; goal >= 0.85 of the
# lower of the reference and the leaf-parallel hashing rate, which is printed with the one-core
# rate). With a prefaulted host
# reserve the arena is its file instead (see above).
if wants ingest; then
mkdir -p "$out/ingest"
ln -f "$file" "$out/ingest/model.safetensors"
# A last row: the trusted load as AUTO through StoreEngine::materialize_replica (no global store,
# so the materialization facade loads from the disk source) into a host replica; goal >= 0.90 of
# the reference.
ingest_rates() {  # N -> "trusted digest parallel_hash one_core_hash engine_auto" MiB/s
  read -r b t d p s e < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
    "${pin[@]}" "$build/bench/ingest_load" "$out/ingest" "$1")
  rm -f "$out/ingest/artifact_descriptor.json" "$out/ingest/tensor_index.json" \
    "$out/ingest/verification.json"
  python3 -c "m = 2**20; print($b / $t / m, $b / $d / m, $b / $p / m, $b / $s / m, $b / $e / m)"
}
# Each round runs fio, the reference and the loads one after the other (interleaved, so that a
# busy spell of a shared machine falls on all of them); the rows print the median of the rounds,
# and a line after them the best round of each and every round's ratios.
for n in "${readers_list[@]}"; do
  echo "  (load average $(load_avg))"
  runs=""
  for _ in $(seq "$rounds"); do
    fw=$(fio_rate "$n" 0 warm)
    r=$(ref_rate "$n")
    runs+="$fw $r $(ingest_rates "$n");"
  done
  python3 - "$n" "$runs" "$("${pin[@]}" nproc)" <<'PY'
import statistics, sys
n, cores = sys.argv[1], int(sys.argv[3])
rows = [list(map(float, r.split())) for r in sys.argv[2].split(";") if r.strip()]
fio, ref, trusted, digest, par, one, engine = (statistics.median(c) for c in zip(*rows))
low = min(ref, par)
print(f"{'LOAD_ONLY host replica, trusted':34} {n:>8} {fio:10.0f} {ref:10.0f} {trusted:10.0f} {trusted / ref:8.3f}  (warm; goal >= 0.90)")
print(f"{'LOAD_ONLY host replica, full digest':34} {n:>8} {fio:10.0f} {ref:10.0f} {digest:10.0f} {digest / low:8.3f}  (vs min(ref, hash); goal >= 0.85)")
print(f"{'  leaf-parallel hash / one core':34} {n:>8} {'':>10} {'':>10} {par:10.0f} {one:10.0f}")
# The readers' copies and the hashing share the same cores: the digest can at best take the sum of
# both works' core-seconds spread over all of them.
shared = 1 / (int(n) / (cores * ref) + 1 / par)
print(f"{'  reads + hashing on ' + str(cores) + ' cores':34} {n:>8} {'':>10} {shared:10.0f} {digest:10.0f} "
      f"{digest / shared:8.3f}  (the digest vs the sum of both works on the same cores)")
print(f"{'AUTO via engine, host, trusted':34} {n:>8} {fio:10.0f} {ref:10.0f} {engine:10.0f} {engine / ref:8.3f}  (warm; goal >= 0.90)")
best = lambda i: max(r[i] for r in rows)
print(f"  medians of {len(rows)} interleaved rounds; best rounds: ref {best(1):.0f}, trusted "
      f"{best(2):.0f}, digest {best(3):.0f}, hash {best(4):.0f}, AUTO {best(6):.0f} MiB/s; "
      f"ratios per round (trusted/digest/AUTO): "
      + " ".join(f"{r[2] / r[1]:.2f}/{r[3] / min(r[1], r[4]):.2f}/{r[6] / r[1]:.2f}" for r in rows))
PY
done
fi

# A host replica through a running marrowgate-daemon (bench/daemon_load.py, a gRPC client of its
# own): a safetensors file of SIZE_MIB (tensors of 256 MiB, F16 and U8) written into the daemon's
# storage root and imported with its data hashed, then MaterializeReplica for HOST timed from the
# call to its answer and to PASSED (cold page cache where it can be dropped), with N io threads
# (server.num_threads: the load's disk readers; its streams stay at most 4, a request's default
# cap) and the engine slice as block size, beside fio reading the same file with
# N jobs and that block size, and the leaf-parallel hashing of the same bytes in memory on the
# same cores (hash_file --parallel). Every MaterializeReplica of an import checks its bytes
# against the id's data multihash (the request has no switch to skip it), so the daemon row has
# only the verified figure; goal >= 0.85 of min(fio, hash). The unverified road is the
# ingestion's "trusted" row above. Beside it, the daemon's memory after the load with the
# client's mapping held: a host replica of N bytes costs at most N + 5%.
if wants daemon; then
  daemon_bin=${MG_LOAD_DAEMON:-$build/daemon/app/marrowgate-daemon}
  [ -x "$daemon_bin" ] || { echo "daemon rows: $daemon_bin is missing"; exit 1; }
  mkdir -p "$out/daemon"
  daemon_file="$out/daemon/storage/model/model.safetensors"
  daemon_cache=warm
  [ "$cold" -eq 1 ] && daemon_cache=$([ "$evict" = 1 ] && echo evict || echo cold)
  daemon_run() {  # N -> the driver's key=value line
    "${pin[@]}" /usr/bin/python3 "$(dirname "$0")/daemon_load.py" --daemon "$daemon_bin" \
      --source "$(dirname "$0")/.." --dir "$out/daemon" --mib "$size_mib" --threads "$1" \
      --block-kib "$bs_kib" --cache "$daemon_cache" \
      --prefault-mib "$prefault_mib" |
      grep '^daemon_load '
  }
  for n in "${readers_list[@]}"; do
    echo "  (load average $(load_avg))"
    best_line="" best_secs=0
    # The goal compares readers with readers: the load reads the file with N readers (its io
    # threads), whatever its streams (a request's default cap of 4), and fio runs N jobs. Each
    # round runs the daemon's load and then fio over the same file (interleaved); the best of
    # each is printed.
    streams=$(( n < 4 ? n : 4 ))
    f=0
    for _ in $(seq "$rounds"); do
      line=$(daemon_run "$n")
      secs=$(sed -E 's/.* verified_secs=([0-9.]+).*/\1/' <<< "$line")
      if [ -z "$best_line" ] || python3 -c "import sys; sys.exit(not $secs < $best_secs)"; then
        best_line=$line best_secs=$secs
      fi
      file=$daemon_file
      f=$(python3 -c "print(max($f, $(fio_rate "$n" 0)))")
    done
    hash_threads=$("${pin[@]}" nproc)
    h=0
    for _ in $(seq "$rounds"); do
      read -r _ hb hs < <("${pin[@]}" "$build/bench/hash_file" "$daemon_file" --parallel "$hash_threads")
      h=$(python3 -c "print(max($h, $hb / $hs / 2**20))")
    done
    fio_cached=$(cat "$out/fio_cold_cached" 2>/dev/null || echo -1)
    python3 - "$n" "$f" "$h" "$hash_threads" "$best_line" "$fio_cached" "$streams" <<'PY'
import sys
n, fio, hashing, cores = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
fio_cached = int(sys.argv[6] or -1)
streams = int(sys.argv[7])
d = dict(w.split("=", 1) for w in sys.argv[5].split()[1:])
size = int(d["bytes"])
answer, verified = size / float(d["materialize_secs"]) / 2**20, size / float(d["verified_secs"]) / 2**20
low = min(fio, hashing)
print(f"{'daemon host replica, verified':34} {n:>8} {low:10.0f} {verified:10.0f} {verified / low:8.3f}"
      f"  ({d['cache']}, {d['verification']}; vs min(fio, hash); goal >= 0.85)")
print(f"  page cache held {int(d['file_cached_kib']) / 1024:.0f} MiB of the file at the call, "
      f"{fio_cached / 2**20:.0f} MiB before fio's read; "
      f"host arena: " + (f"prefaulted host reserve {d['prefault_mib']} MiB"
                         if int(d['prefault_mib']) else "fresh memfd"))
print(f"{'  fio / hash on ' + cores + ' cores':34} {n:>8} {fio:10.0f} {hashing:10.0f}")
print(f"  the daemon's load reads with {n} readers ({n} io threads) over {streams} streams (a "
      f"request's load streams are capped at 4 by default); fio ran {n} jobs")
print(f"{'  MaterializeReplica answer':34} {n:>8} {fio:10.0f} {answer:10.0f} {answer / fio:8.3f}"
      f"  (call to answer; import took {float(d['import_secs']):.1f} s)")
floor = size / float(d["fresh_fill_secs"]) / 2**20
print(f"{'  fresh memfd mapping filled':34} {'1':>8} {fio:10.0f} {floor:10.0f} {floor / fio:8.3f}"
      f"  (first-touch floor of a host load into a fresh arena)")
kib = lambda k: int(d[k]) / 1024
grown = {k: kib(k + "_after_kib") - kib(k + "_before_kib") for k in ("rss", "anon", "shmem", "file")}
replica, pools, rss = kib("replica_kib"), kib("pools_kib"), kib("rss_after_kib")
print(f"  daemon memory: replica {replica:.0f} MiB; RSS {rss:.0f} MiB after the load (+{grown['rss']:.0f}: "
      f"anon +{grown['anon']:.0f}, shmem +{grown['shmem']:.0f}, file +{grown['file']:.0f}); "
      f"RSS beside the arena {rss - kib('shmem_after_kib'):.0f} MiB (pinned pools configured: "
      f"{pools:.0f} MiB, touched as used); system shmem +{kib('sys_shmem_kib'):.0f} MiB"
      + (f" (the replica's pages were the reserve's, mapped and counted before the call; taken "
         f"after the reserve's refill, held while idle, was mapped)" if int(d['prefault_mib']) else ""))
print(f"  host replica cost (RSS growth / replica bytes): {grown['rss'] / replica:.3f} (goal <= 1.05)")
PY
  done
fi

# A GPU replica of the simulated backend loaded from the same file (one U8 tensor), through the
# replica load controller as a GPU safetensors load runs it: by the local batched executor (on by
# default, so every such load takes it now) and, before it, by the generic byte-range executor
# with N readers; each into a fresh device allocation (its pages fault in during the load, as
# a fresh allocation's do) and into one whose pages were all written before the timed call (a
# load into pages that exist), beside fio over a warm cache with as many jobs as the load reads
# with at once (generic: N; local batched: 1, the one CPU thread of its runtime running its four
# pump ranges one after the other) and the pinned slice as block size. The simulated devices get
# the file's size and a GiB more. Goal: the local batched load into existing pages >= 0.90 of fio,
# and not slower than the generic load. Beside them the collective disk load of GPUs 0 and 1
# (owner-file plan, simulated NCCL; each byte read once, on one thread, and delivered to both;
# rates of the file's bytes), against fio with one job: goal >= 0.90.
if wants gpu; then
  gpu_rates() {  # N MODE -> "fresh existing" MiB/s
    read -r b f s < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
      MARROWGATE_FAKE_CUDA_DEVICE_BYTES=$((bytes + (1 << 30))) \
      "${pin[@]}" "$build/bench/gpu_replica_load" "$out" "$1" "$2")
    python3 -c "print($b / $f / 2**20, $b / $s / 2**20)"
  }
  local_readers=${MG_LOAD_LOCAL_READERS:-1}
  for n in "${readers_list[@]}"; do
    echo "  (load average $(load_avg))"
    fw=$(best fio_rate "$n" 0 warm)
    fl=$(best fio_rate "$local_readers" 0 warm)
    rw=$(best ref_rate "$n")
    rl=$(best ref_rate "$local_readers")
    read -r gf gs < <(best_pair gpu_rates "$n" generic)
    read -r lf ls < <(best_pair gpu_rates "$n" local)
    read -r cf cs < <(best_pair gpu_rates "$n" collective)
    python3 - "$n" "$local_readers" "$fw" "$fl" "$gf" "$gs" "$lf" "$ls" "$rw" "$rl" "$cf" "$cs" <<'PY'
import sys
n, lr, fio, fio_l, gf, gs, lf, ls, ref, ref_l, cf, cs = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
print(f"{'GPU replica, generic, fresh':34} {n:>8} {fio:10.0f} {ref:10.0f} {gf:10.0f} {gf / ref:8.3f}  (warm)")
print(f"{'GPU replica, generic, existing':34} {n:>8} {fio:10.0f} {ref:10.0f} {gs:10.0f} {gs / ref:8.3f}  (warm)")
print(f"{'GPU replica, local batched, fresh':34} {lr:>8} {fio_l:10.0f} {ref_l:10.0f} {lf:10.0f} {lf / ref_l:8.3f}  (warm)")
print(f"{'GPU replica, local batched, existing':34} {lr:>8} {fio_l:10.0f} {ref_l:10.0f} {ls:10.0f} {ls / ref_l:8.3f}"
      f"  (warm; goal >= 0.90; {ls / gs:.2f}x generic)")
print(f"{'GPU collective, 2 GPUs, fresh':34} {lr:>8} {fio_l:10.0f} {ref_l:10.0f} {cf:10.0f} {cf / ref_l:8.3f}  (warm)")
print(f"{'GPU collective, 2 GPUs, existing':34} {lr:>8} {fio_l:10.0f} {ref_l:10.0f} {cs:10.0f} {cs / fio_l:8.3f}"
      f"  (warm; of fio; goal >= 0.90; {cs / ls:.2f}x local batched into one)")
if n != lr:
    print(f"{'  beside fio with ' + n + ' jobs':34} {n:>8} {fio:10.0f} {ref:10.0f} {ls:10.0f} {ls / ref:8.3f}"
          f"  (more readers at once than the local batched load has)")
PY
  done
fi

# GPU replicas through a running marrowgate-daemon (bench/daemon_gpu_load.py, a gRPC client of
# its own): a safetensors file of SIZE_MIB imported, then MaterializeReplica for GPU memory of the
# simulated backend timed from the first call to the last answer over a warm page cache, the best
# of MG_LOAD_ROUNDS daemon runs (one load each, into fresh simulated device memory). The collective road: GPUs 0 and 1 in one collective
# load group with the owner-file collective (simulated NCCL), each byte of the file read once, on
# the group leader's thread, and delivered to both; beside fio with as many jobs as the load reads
# with (one) and the slice as block size. Goal: >= 0.90 of fio. The replica road: the daemon's
# default plan into one GPU, and into two GPUs at once (two loads, no group: the collective's work
# done the replica way); the collective should be faster than the latter. With
# MG_LOAD_BASE_DAEMON (a daemon built before the collective road changed the GPU path) the replica
# road through it too, beside today's. Rates are of the file's bytes (each GPU gets all of them).
if wants gpudaemon; then
  now_bin=${MG_LOAD_DAEMON:-$build/daemon/app/marrowgate-daemon}
  [ -x "$now_bin" ] || { echo "gpudaemon rows: $now_bin is missing"; exit 1; }
  mkdir -p "$out/gpudaemon"
  gpu_daemon_run() {  # BIN ROAD GPUS -> "MiB/s executor", the best of $rounds daemon runs
    local rate=0 executor="" line
    for _ in $(seq "$rounds"); do
      line=$(MARROWGATE_FAKE_CUDA_DEVICE_BYTES=$((bytes + (1 << 30))) "${pin[@]}" /usr/bin/python3 \
        "$(dirname "$0")/daemon_gpu_load.py" --daemon "$1" --source "$(dirname "$0")/.." \
        --dir "$out/gpudaemon" --mib "$size_mib" --block-kib "$bs_kib" --road "$2" --gpus "$3" |
        grep '^daemon_gpu_load ')
      read -r rate executor < <(python3 -c "import sys; d = dict(w.split('=', 1) for w in \
sys.argv[2].split()[1:]); print(max($rate, int(d['bytes']) / float(d['secs']) / 2**20), \
d['executor'])" _ "$line")
    done
    echo "$rate $executor"
  }
  echo "  (load average $(load_avg))"
  read -r coll coll_exec < <(gpu_daemon_run "$now_bin" collective 2)
  read -r one one_exec < <(gpu_daemon_run "$now_bin" replica 1)
  read -r two two_exec < <(gpu_daemon_run "$now_bin" replica 2)
  base=("-" "-" "-" "-")
  if [ -n "${MG_LOAD_BASE_DAEMON:-}" ]; then
    read -r b1 b1_exec < <(gpu_daemon_run "$MG_LOAD_BASE_DAEMON" replica 1)
    read -r b2 b2_exec < <(gpu_daemon_run "$MG_LOAD_BASE_DAEMON" replica 2)
    base=("$b1" "$b1_exec" "$b2" "$b2_exec")
  fi
  file="$out/gpudaemon/storage/model/model.safetensors"
  f1=$(best fio_rate 1 0 warm)
  f4=$(best fio_rate 4 0 warm)
  echo "  (load average $(load_avg))"
  python3 - "$f1" "$f4" "$coll" "$coll_exec" "$one" "$one_exec" "$two" "$two_exec" "${base[@]}" <<'PY'
import sys
f1, f4, coll, ce, one, oe, two, te, b1, b1e, b2, b2e = sys.argv[1:]
f1, f4, coll, one, two = map(float, (f1, f4, coll, one, two))
print(f"{'GPU collective via daemon, 2 GPUs':34} {1:>8} {f1:10.0f} {'-':>10} {coll:10.0f} {coll / f1:8.3f}"
      f"  (warm; {ce}; goal >= 0.90)")
print(f"{'GPU replica via daemon, 1 GPU':34} {1:>8} {f1:10.0f} {'-':>10} {one:10.0f} {one / f1:8.3f}  (warm; {oe})")
print(f"{'GPU replica via daemon, 2 GPUs':34} {1:>8} {f1:10.0f} {'-':>10} {two:10.0f} {two / f1:8.3f}"
      f"  (warm; {te}; the collective {coll / two:.2f}x it; goal > 1)")
if b1 != "-":
    b1, b2 = float(b1), float(b2)
    print(f"{'  before: GPU replica, 1 GPU':34} {1:>8} {f1:10.0f} {'-':>10} {b1:10.0f} {b1 / f1:8.3f}"
          f"  (warm; {b1e}; today {one / b1:.2f}x it)")
    print(f"{'  before: GPU replica, 2 GPUs':34} {1:>8} {f1:10.0f} {'-':>10} {b2:10.0f} {b2 / f1:8.3f}"
          f"  (warm; {b2e}; today {two / b2:.2f}x it, the collective {coll / b2:.2f}x it)")
print(f"{'  beside fio with 4 jobs':34} {4:>8} {f4:10.0f} {'-':>10} {coll:10.0f} {coll / f4:8.3f}"
      f"  (the collective; more readers than it has)")
PY
fi

# The file loaded into one simulated GPU's mapped target by the local mapped load (an identity
# target: one device storage of the file's size, every mapped byte its own source byte), with N
# streaming chunks (producers reading at once) and the pinned slice as read size: into a fresh
# device allocation and into one whose pages were all written before the timed call. The source
# choice decides buffered or O_DIRECT reads (the page cache is dropped before the run where it can
# be, so a large cold file reads O_DIRECT on a file system that takes it); beside fio with N jobs,
# the slice as block size, direct=1 over a cold cache when the choice was O_DIRECT, else buffered
# over a warm cache. The simulated devices get the file's size and a GiB more. Goal: the load into
# existing pages >= 0.90 of fio.
if wants mapped; then
  mapped_run() {  # N -> "bytes fresh_secs existing_secs direct chunks slice"
    reset_cache
    MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
      MARROWGATE_FAKE_CUDA_DEVICE_BYTES=$((bytes + (1 << 30))) \
      "${pin[@]}" "$build/bench/mapped_target_load" "$out" "$1"
  }
  for n in "${readers_list[@]}"; do
    echo "  (load average $(load_avg))"
    mf=0 ms=0 direct=0
    for _ in $(seq "$rounds"); do
      read -r b f s d _ _ < <(mapped_run "$n")
      direct=$d
      read -r mf ms < <(python3 -c "m = 2**20; print(max($mf, $b / $f / m), max($ms, $b / $s / m))")
    done
    if [ "$direct" -eq 1 ]; then fm=$(best fio_rate "$n" 1); else fm=$(best fio_rate "$n" 0 warm); fi
    rm_=$(best ref_rate "$n")
    python3 - "$n" "$direct" "$fm" "$rm_" "$mf" "$ms" <<'PY'
import sys
n, direct, fio, ref, fresh, existing = sys.argv[1], sys.argv[2] == "1", *map(float, sys.argv[3:])
mode = "O_DIRECT, cold, fio direct=1" if direct else "buffered, warm"
base = fio if direct else ref
print(f"{'GPU mapped target, local, fresh':34} {n:>8} {fio:10.0f} {ref:10.0f} {fresh:10.0f} {fresh / base:8.3f}  ({mode})")
print(f"{'GPU mapped target, local, existing':34} {n:>8} {fio:10.0f} {ref:10.0f} {existing:10.0f} {existing / base:8.3f}"
      f"  ({mode}; goal >= 0.90)")
PY
  done
fi

# The file written into one simulated GPU's storage by StoreEngine::materialize_into_target: the
# canonical artifact from its disk source in the source's layout (source-ordered windows of at
# most the pinned slice, read one after the other with one prefetched), into a device storage
# whose pages were all written before the timed call (the second of two writes), beside fio and
# the reference load with one reader and the slice as block size over a warm cache. The simulated devices get the file's
# size and a GiB more. Goal: >= 0.80 of fio.
if wants target; then
  mkdir -p "$out/target"
  ln -f "$file" "$out/target/model.safetensors"
  target_run() {  # -> "bytes secs source_ordered executor"
    MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
      MARROWGATE_FAKE_CUDA_DEVICE_BYTES=$((bytes + (1 << 30))) \
      "${pin[@]}" "$build/bench/target_write_load" "$out/target" "${readers_list[0]}"
  }
  echo "  (load average $(load_avg))"
  ft=$(best fio_rate 1 0 warm)
  rt=$(best ref_rate 1)
  tr=0 executor=""
  for _ in $(seq "$rounds"); do
    read -r b s o executor < <(target_run)
    tr=$(python3 -c "print(max($tr, $b / $s / 2**20))")
  done
  python3 - "$ft" "$rt" "$tr" "$executor" <<'PY'
import sys
fio, ref, ours, executor = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
print(f"{'GPU target write, engine, existing':34} {1:>8} {fio:10.0f} {ref:10.0f} {ours:10.0f} {ours / ref:8.3f}"
      f"  (warm; {executor}; goal >= 0.80)")
PY
fi

# An owned binding through a running marrowgate-daemon (bench/binding_load.py): a safetensors file
# of SIZE_MIB imported, then CreateOwnedBinding of a layout holding every tensor at its canonical
# offset (the daemon allocates the simulated GPU memory and writes the artifact into it) and
# RefillOwnedBinding of it from the same artifact (the memory's pages exist), each timed from the
# call to its answer over a warm page cache, beside fio with one job (the target write reads its
# source windows one after the other) and the slice as block size. Goal: >= 0.85 of fio. The
# create's memory is a fresh simulated device allocation whose pages fault in as it is written: a
# line beside it gives fio and that first touch (at dd's /dev/shm rate below) in series.
if wants binding; then
  daemon_bin="$build/daemon/app/marrowgate-daemon"
  [ -x "$daemon_bin" ] || { echo "binding rows: $daemon_bin is missing"; exit 1; }
  mkdir -p "$out/binding"
  binding_line=""
  fb=0
  for _ in $(seq "$rounds"); do  # each daemon run, then fio over the file it imported
    line=$(MARROWGATE_FAKE_CUDA_DEVICE_BYTES=$((bytes + (1 << 30))) "${pin[@]}" /usr/bin/python3 \
      "$(dirname "$0")/binding_load.py" --daemon "$daemon_bin" --source "$(dirname "$0")/.." \
      --dir "$out/binding" --mib "$size_mib" --threads 4 --block-kib "$bs_kib" | grep '^binding_load ')
    binding_line+="$line;"
    file="$out/binding/storage/model/model.safetensors"
    fb=$(python3 -c "print(max($fb, $(fio_rate 1 0 warm)))")
  done
  echo "  (load average $(load_avg))"
  # A piece contribution of SIZE_MIB (bench/contribution_feed: the binding's memory read in 4 MiB
  # windows through host memory into a stable-DRAM registration, begin to the last window) beside
  # `dd bs=4M` from /dev/zero into /dev/shm. Goal: >= 0.70 of dd.
  cf=0 dd=0
  for _ in $(seq "$rounds"); do
    read -r cb cs _ < <(MARROWGATE_CUDA_BACKEND=${MARROWGATE_CUDA_BACKEND:-fake} TEST_TMPDIR="$out" \
      MARROWGATE_FAKE_CUDA_DEVICE_BYTES=$((bytes + (1 << 30))) \
      "${pin[@]}" "$build/bench/contribution_feed" "$size_mib")
    shm=$(mktemp /dev/shm/mg-contribution-dd.XXXXXX)
    start=$(date +%s.%N)
    "${pin[@]}" dd if=/dev/zero of="$shm" bs=4M count=$((size_mib / 4)) status=none
    end=$(date +%s.%N)
    rm -f "$shm"
    read -r cf dd < <(python3 -c "m = 2**20; print(max($cf, $cb / $cs / m), max($dd, $cb / ($end - $start) / m))")
  done
  python3 - "$fb" "$binding_line" "$cf" "$dd" <<'PY'
import sys
fio = float(sys.argv[1])
contribution, dd = float(sys.argv[3]), float(sys.argv[4])
runs = [dict(w.split("=", 1) for w in r.split()[1:]) for r in sys.argv[2].split(";") if r.strip()]
size = int(runs[0]["bytes"])
create = max(size / float(r["create_secs"]) / 2**20 for r in runs)
refill = max(size / float(r["refill_secs"]) / 2**20 for r in runs)
print(f"{'CreateOwnedBinding, daemon':34} {1:>8} {fio:10.0f} {'-':>10} {create:10.0f} {create / fio:8.3f}"
      f"  (warm; call to answer; goal >= 0.85)")
series = 1 / (1 / fio + 1 / dd)
print(f"{'  beside fio, then fresh pages':34} {1:>8} {series:10.0f} {'-':>10} {create:10.0f} "
      f"{create / series:8.3f}  (the create's memory is fresh simulated device pages: fio and a "
      f"first touch at dd's /dev/shm rate in series)")
print(f"{'RefillOwnedBinding, daemon':34} {1:>8} {fio:10.0f} {'-':>10} {refill:10.0f} {refill / fio:8.3f}"
      f"  (warm; call to answer; goal >= 0.85)")
print(f"{'piece contribution, 4 MiB windows':34} {1:>8} {dd:10.0f} {'-':>10} {contribution:10.0f} "
      f"{contribution / dd:8.3f}  (reference: dd bs=4M into /dev/shm; goal >= 0.70)")
PY
fi
