#!/usr/bin/env python3
"""A verified host load against a plain parallel reader, cold and warm, in one run.

Starts marrowgate-daemon from examples/local.yaml as it stands (simulated GPU backend, free
loopback ports, its trusted disk root and the stable host tier sized to hold the largest model
are the only changes), writes one safetensors file of MIB MiB and a model of SHARDS safetensors
files of MIB MiB in all into DIR, imports both with their data hashed, and then, ROUNDS times,
for each model, with the page cache dropped (cold; skipped where this process may not drop it,
i.e. not root) and then warm:

  - the daemon: MaterializeReplica of the model into HOST memory, timed from the call to
    WaitReplicaVerification answering PASSED; the reply's lease token is traded for the
    replica's memfd on the local handle socket and every tensor's bytes are compared with the
    file's (after the timing); then the replica is released and ClearMem gives its memory back,
    so that the next load fills a fresh replica (the daemon's log must show a new load);
  - the plain reader (READER, by default ../shared/bench/plain_reader.c beside the repository,
    compiled here) at each of THREADS (4, 8, 16): threads pread 4 MiB blocks of the file into one
    fresh memfd mapping and SHA-256 each block; for the sharded model the shards one after
    another, their times added.

Prints every figure (MiB/s), then one line per model and cache state:
  <model> <cold|warm>: daemon <MiB/s> (best of rounds), plain best <MiB/s> (<threads> threads),
  ratio <daemon / plain best> (goal: cold >= 0.85, warm >= 0.70)
The files are deleted at the end unless --keep. MG_BENCH_PERF=FILE records a profile of the
daemon (perf record -g) during each of its loads, the last one kept.

Cold is made by writing 3 to /proc/sys/vm/drop_caches after a sync, before each cold load of
the daemon and of the plain reader; warm by reading the files once before each load.

usage: verified_host_load.py --daemon BIN --source REPO --dir DIR [--reader plain_reader.c]
                             [--mib 1024] [--shards 3] [--rounds 3] [--threads 4,8,16] [--keep]
"""

import argparse
import json
import mmap
import os
import re
import shutil
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no caches beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "examples"), os.path.join(HERE, "..", "tests", "daemon")]
import load_model  # noqa: E402  (the example client: stubs and the local handle socket)
from daemon_api_client_test import DaemonFixture, free_port  # noqa: E402
from daemon_load import start_profile, stop_daemon, stop_profile, write_safetensors  # noqa: E402

MIB = 1 << 20
GOALS = {"cold": 0.85, "warm": 0.70}


def can_drop_cache():
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def set_cache(state, paths):
    """cold: every page cache dropped (after a sync); warm: every file read once."""
    if state == "cold":
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return
    for path in paths:
        with open(path, "rb") as f:
            while f.read(64 * MIB):
                pass


def tensor_sources(paths):
    """{tensor name: (file, absolute offset, length)} from the files' safetensors headers."""
    out = {}
    for path in paths:
        with open(path, "rb") as f:
            header_len = struct.unpack("<Q", f.read(8))[0]
            header = json.loads(f.read(header_len))
        for name, entry in header.items():
            if name == "__metadata__":
                continue
            begin, end = entry["data_offsets"]
            out[name] = (path, 8 + header_len + begin, end - begin)
    return out


class Model:
    def __init__(self, name, directory, files):
        self.name, self.directory, self.files = name, directory, files
        self.bytes = sum(os.path.getsize(f) for f in files)
        self.tensors = tensor_sources(files)
        self.artifact_id = None


def write_models(storage, mib, shards):
    single_dir = os.path.join(storage, "single")
    sharded_dir = os.path.join(storage, "sharded")
    os.makedirs(single_dir, exist_ok=True)
    os.makedirs(sharded_dir, exist_ok=True)
    single = os.path.join(single_dir, "model.safetensors")
    if not os.path.exists(single):
        write_safetensors(single, mib * MIB, 64 * MIB, prefix="w", stamp_base=1 << 40)
    files = []
    per_shard = mib * MIB // shards // MIB * MIB
    for i in range(shards):
        path = os.path.join(sharded_dir, "model-%05d-of-%05d.safetensors" % (i + 1, shards))
        if not os.path.exists(path):
            write_safetensors(path, per_shard, 64 * MIB, prefix="s%d." % i,
                              stamp_base=(i + 2) << 40)
        files.append(path)
    return [Model("1 file (%d MiB)" % mib, single_dir, [single]),
            Model("%d shards (%d MiB)" % (shards, shards * per_shard // MIB), sharded_dir, files)]


class Daemon:
    """marrowgate-daemon with examples/local.yaml, on a free port, its storage root in `root`."""

    def __init__(self, binary, source, root, stable_bytes):
        self.storage = os.path.join(root, "storage")
        os.makedirs(self.storage, exist_ok=True)
        with open(os.path.join(source, "examples", "local.yaml")) as f:
            example = f.read()
        self.log_path = os.path.join(root, "daemon.log")
        for _ in range(3):  # the free port may be taken before the daemon binds it
            self.port = free_port()
            text = re.sub(r"port: 50051", "port: %d" % self.port, example, count=1)
            text = re.sub(r"storage_path: \S+", "storage_path: " + self.storage, text, count=1)
            text = re.sub(r"stable_bytes: \S+", "stable_bytes: %d" % stable_bytes, text, count=1)
            config = os.path.join(root, "local.yaml")
            with open(config, "w") as f:
                f.write(text)
            env = dict(os.environ, MARROWGATE_HOME=os.path.join(root, "home"),
                       MARROWGATE_CUDA_BACKEND="fake")
            env.setdefault("TEST_TMPDIR", root)
            env.pop("MARROWGATE_INSTANCE", None)
            self.log = open(self.log_path, "w")
            self.process = subprocess.Popen([binary, "--config=" + config], env=env,
                                            stdout=self.log, stderr=subprocess.STDOUT)
            if DaemonFixture.wait_for_line(self.log_path, self.process,
                                           "marrowgate-daemon listening on", timeout=120):
                return
            self.stop()
        raise RuntimeError("daemon did not start:\n" + open(self.log_path).read()[-4000:])

    def loads_started(self):
        with open(self.log_path) as f:
            return f.read().count("async load start")

    def stop(self):
        stop_daemon(self.process, self.log)


def compare_bytes(model, reply, mapping):
    """Every tensor of the reply equals its bytes in the files; raises otherwise."""
    if len(reply.payloads) != len(model.tensors):
        raise RuntimeError("%s: %d payloads for %d tensors" %
                           (model.name, len(reply.payloads), len(model.tensors)))
    handles = {}
    try:
        for p in reply.payloads:
            path, offset, length = model.tensors[p.name]
            if p.byte_length != length:
                raise RuntimeError("%s: tensor %s has %d bytes, the file %d" %
                                   (model.name, p.name, p.byte_length, length))
            f = handles.setdefault(path, open(path, "rb"))
            f.seek(offset)
            for at in range(0, length, 16 * MIB):
                n = min(16 * MIB, length - at)
                begin = p.buffer_offset + at
                if f.read(n) != mapping[begin:begin + n]:
                    raise RuntimeError("%s: tensor %s differs from the file at byte %d" %
                                       (model.name, p.name, at))
    finally:
        for f in handles.values():
            f.close()


def daemon_load(client, daemon, model, cache, socket_path):
    """Seconds from MaterializeReplica to PASSED, for a fresh host replica; bytes compared."""
    pb = client.pb
    set_cache(cache, model.files)
    loads = daemon.loads_started()
    uuid = "bench-%s-%d" % (cache, time.monotonic_ns())
    profile = start_profile(daemon.process.pid)
    start = time.monotonic()
    reply = client.materialize_host(model.artifact_id, replica_uuid=uuid)
    verified = client.wait_verification(uuid, timeout_ms=600000)
    seconds = time.monotonic() - start
    stop_profile(profile)
    status = pb.VerificationStatus.Name(verified.status)
    if status != "VERIFICATION_STATUS_PASSED":
        raise RuntimeError("%s: verification %s: %s" % (model.name, status, verified.err_msg))
    if daemon.loads_started() <= loads:
        raise RuntimeError("%s: the daemon served a replica it held instead of loading one" %
                           model.name)
    client.confirm(uuid)
    fd = load_model.fetch_memfd(socket_path, reply.mem_handle.lease_token)
    try:
        handle = reply.mem_handle.cpu_memfd
        start_page = handle.offset_bytes - handle.offset_bytes % mmap.ALLOCATIONGRANULARITY
        mapping = mmap.mmap(fd, handle.size_bytes + handle.offset_bytes - start_page,
                            mmap.MAP_SHARED, mmap.PROT_READ, offset=start_page)
        try:
            view = memoryview(mapping)[handle.offset_bytes - start_page:]
            compare_bytes(model, reply, view)
            view.release()
        finally:
            mapping.close()
    finally:
        os.close(fd)
    load_model.release_token(socket_path, reply.mem_handle.lease_token)
    client.release(reply.ticket)
    client.clear_mem()
    return seconds


def plain_load(reader, model, cache, threads):
    """Seconds of plain_reader over the model's files, one after another."""
    set_cache(cache, model.files)
    seconds = 0.0
    for path in model.files:
        out = subprocess.run([reader, path, str(threads)], check=True, capture_output=True,
                             text=True).stdout.split()
        seconds += float(out[2])
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--reader", help="plain_reader.c (default: REPO/../shared/bench/)")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--shards", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="4,8,16")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]

    args.dir = os.path.abspath(args.dir)
    os.makedirs(args.dir, exist_ok=True)
    reader = os.path.join(args.dir, "plain_reader")
    reader_source = args.reader or os.path.join(args.source, "..", "shared", "bench",
                                                 "plain_reader.c")
    subprocess.run(["cc", "-O2", "-o", reader, reader_source, "-lcrypto", "-lpthread"],
                   check=True)
    caches = ["cold", "warm"] if can_drop_cache() else ["warm"]
    if "cold" not in caches:
        print("cold loads skipped: this process may not drop the page cache (run as root)")

    pb, pb_grpc = load_model.load_stubs(args.source)
    daemon = Daemon(args.daemon, args.source, args.dir, stable_bytes=(args.mib + 512) * MIB)
    models = write_models(daemon.storage, args.mib, args.shards)
    client = load_model.Client("127.0.0.1:%d" % daemon.port, pb, pb_grpc)
    try:
        for m in models:
            imported = client.stub.ImportArtifactFromPath(
                pb.ImportArtifactFromPathRequest(path=m.directory, verify_checksums=True),
                timeout=3600)
            m.artifact_id = imported.artifact_id
        socket_path = client.handle_socket_path()
        ours = {}   # (model, cache) -> [seconds]
        plain = {}  # (model, cache, threads) -> [seconds]
        for r in range(args.rounds):
            print("round %d (load average %s)" %
                  (r + 1, " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
            for m in models:
                for cache in caches:
                    s = daemon_load(client, daemon, m, cache, socket_path)
                    ours.setdefault((m.name, cache), []).append(s)
                    line = "  %-22s %s daemon %6.0f MiB/s" % (m.name, cache, m.bytes / MIB / s)
                    for t in threads:
                        p = plain_load(reader, m, cache, t)
                        plain.setdefault((m.name, cache, t), []).append(p)
                        line += ", plain %d: %6.0f" % (t, m.bytes / MIB / p)
                    print(line, flush=True)
        for m in models:
            for cache in caches:
                best = min(ours[(m.name, cache)])
                t, p = min(((t, min(plain[(m.name, cache, t)])) for t in threads),
                           key=lambda tp: tp[1])
                print("%s %s: daemon %.0f MiB/s (best of %d), plain best %.0f MiB/s "
                      "(%d threads), ratio %.3f (goal >= %.2f)" %
                      (m.name, cache, m.bytes / MIB / best, args.rounds, m.bytes / MIB / p, t,
                       p / best, GOALS[cache]))
    finally:
        client.close()
        daemon.stop()
        if not args.keep:
            shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
