#!/usr/bin/env python3
"""How long a small model's import waits while large ones hold the document budget.

Starts marrowgate-daemon (simulated GPU backend) with a storage root in DIR and writes model
directories of one safetensors file each: LARGE of them whose header is HEADER_MIB of real-shaped
tensor entries (each parse of one reserves the most one document may take, so that two fill the
budget), and one whose header is SMALL_KIB. Its import cache off, LARGE threads import the large
directories over and over while one thread imports the small one TIMES times, one after another;
then prints one line of key=value fields:
  small_median_s, small_max_s (the small imports' times), small_outcome (ok, or the gRPC codes of
  the failures), large_imports (finished while the small ones ran), peak_rss_mib (the daemon's
  VmHWM over the run, its peak resident set reset at the start; the run lasts until the small
  imports are done and each large directory has been imported twice since they began).
Figures, not goals. The headers take LARGE x HEADER_MIB of disk in DIR.

usage: document_budget_contention.py --daemon BIN --source REPO --dir DIR
       [--large 6] [--header-mib 40] [--small-kib 64] [--times 15]
"""

import argparse
import os
import statistics
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # no caches beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "examples"), os.path.join(HERE, "..", "tests", "daemon")]
import daemon_load  # noqa: E402  (the daemon started on free loopback ports)
import grpc  # noqa: E402
import load_model  # noqa: E402  (stubs generated from the schema files)
from document_import_memory import status_kib  # noqa: E402  (a line of /proc/PID/status)

MIB = 1 << 20


def safetensors_of(header_bytes):
    """A safetensors file whose header holds about `header_bytes` of real-shaped entries (long
    dotted names, bfloat16 tensors of one element), and the data they name."""
    parts, size, i = [], 2, 0
    while size < header_bytes:
        part = (b'"model.layers.%d.mlp.experts.%d.down_proj.weight":{"dtype":"BF16","shape":[1],'
                b'"data_offsets":[%d,%d]}' % (i // 64, i % 64, 2 * i, 2 * i + 2))
        parts.append(part)
        size += len(part) + 1
        i += 1
    header = b"{" + b",".join(parts) + b"}"
    return struct.pack("<Q", len(header)) + header + b"\0" * (2 * i)


def write_model(directory, header_bytes):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "model.safetensors"), "wb") as f:
        f.write(safetensors_of(header_bytes))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--large", type=int, default=6)
    parser.add_argument("--header-mib", type=int, default=40)
    parser.add_argument("--small-kib", type=int, default=64)
    parser.add_argument("--times", type=int, default=15)
    args = parser.parse_args()
    pb, pb_grpc = load_model.load_stubs(args.source)
    os.makedirs(args.dir, exist_ok=True)
    # Every import reads its directory again: the cache would answer the large ones at once.
    os.environ["MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS"] = "0"
    daemon = daemon_load.Daemon(args.daemon, args.dir, threads=args.large + 4, block=MIB,
                                stable_bytes=256 * MIB)
    stop = threading.Event()
    try:
        large = [os.path.join(daemon.storage, "large_%d" % k) for k in range(args.large)]
        for d in large:
            write_model(d, args.header_mib * MIB)
        small = os.path.join(daemon.storage, "small")
        write_model(small, args.small_kib * 1024)
        channel = grpc.insecure_channel("127.0.0.1:%d" % daemon.port,
                                        options=[("grpc.max_receive_message_length", -1)])
        stub = pb_grpc.StoreDaemonServiceStub(channel)
        pid = daemon.process.pid

        def import_once(path):
            try:
                stub.ImportArtifactFromPath(
                    pb.ImportArtifactFromPathRequest(path=path, verify_checksums=False),
                    timeout=600)
                return "ok"
            except grpc.RpcError as e:
                return e.code().name

        import_once(small)  # alone, once: the daemon's first import costs what none after does
        large_done = [0]

        def keep_importing(path):
            while not stop.is_set():
                import_once(path)
                large_done[0] += 1

        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5\n")  # the peak resident set starts again from the current one
        threads = [threading.Thread(target=keep_importing, args=(d,)) for d in large]
        for t in threads:
            t.start()
        time.sleep(3)  # the large imports under way and holding the budget
        started = large_done[0]
        times, outcomes = [], set()
        for _ in range(args.times):
            begin = time.monotonic()
            outcomes.add(import_once(small))
            times.append(time.monotonic() - begin)
        finished = large_done[0] - started
        while large_done[0] - started < 2 * args.large:
            time.sleep(1)
        peak = status_kib(pid, "VmHWM")
        stop.set()
        for t in threads:
            t.join()
        print("small_median_s=%.3f small_max_s=%.3f small_outcome=%s large_imports=%d "
              "peak_rss_mib=%.0f" % (statistics.median(times), max(times),
                                     ",".join(sorted(outcomes)), finished, peak / 1024),
              flush=True)
        channel.close()
    finally:
        stop.set()
        daemon.stop()


if __name__ == "__main__":
    main()
