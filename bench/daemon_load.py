#!/usr/bin/env python3
"""One host load through a running marrowgate-daemon, timed as a serving process sees it.

Starts marrowgate-daemon (simulated GPU backend) on free loopback ports with a storage root in
DIR, writes one safetensors file of SIZE_MIB there (unless it exists), imports it with its data
hashed (ImportArtifactFromPath), then, with the page cache dropped (--cache cold), only the file
evicted from it (--cache evict: posix_fadvise DONTNEED, for a shared machine) or warm,
calls MaterializeReplica for HOST memory and times the call to its answer, trades the lease
token for the memfd on the local handle socket, maps it (MAP_POPULATE) and optionally copies
every byte out of the mapping (--read), and waits for the replica's verification. The client
is Debian's python3-grpcio with stubs generated from the repository's schema files, through the
example client (examples/load_model.py).

Prints one line of key=value fields:
  bytes, import_secs, materialize_secs (call to answer), verified_secs (call to PASSED),
  map_secs, read_secs, verification, file_cached_kib (the file's bytes in the page cache when
  the call starts, to show a cold call is cold), with --cp-baseline cp_secs, cp_map_secs, cp_read_secs (the
  file copied by `cp` into /dev/shm, mapped and read the same way), fresh_fill_secs (filling a
  fresh memfd mapping of the same size from a reused buffer: the first-touch floor of any host
  load on this machine), and the daemon's memory (KiB, /proc/PID/status) after the
  import and after the load with the client's mapping held: rss_*/anon_*/shmem_*/file_*, the
  configured pinned pools (pools_kib) and the system's shared memory growth (sys_shmem_kib).
MG_BENCH_PERF=FILE records a profile of the daemon (perf record -g) from the call to PASSED.

With --prefault-mib P the daemon keeps a prefaulted host reserve of P MiB
(engine.cpu_shared_memory.prefault_bytes): one memfd whose pages it allocates and maps at its
start, before the timed call, and which the replica's arena is made from; the field prefault_mib
states it. The reserve is in the daemon's RSS before the call, and its refill after the load
maps another P MiB: the memory figures are taken once the refill is resident, so that the growth
is the replica's cost beside a reserve the daemon holds either way.

usage: daemon_load.py --daemon BIN --source REPO --dir DIR --mib N --threads T --block-kib B
                      [--cache cold|evict|warm] [--read] [--cp-baseline] [--prefault-mib P]
"""

import argparse
import json
import mmap
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no caches beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "examples"), os.path.join(HERE, "..", "tests", "daemon")]
import load_model  # noqa: E402  (the example client: stubs and the local handle socket)
from daemon_api_client_test import DaemonFixture, free_port  # noqa: E402

KIB = 1024
MIB = 1024 * KIB


def write_safetensors(path, total, tensor_bytes, prefix="t", stamp_base=0):
    """Tensors of tensor_bytes (F16 and U8 in turn) filling total bytes, named prefix + a
    number; every MiB is stamped with its position plus stamp_base, so that no two MiB of one
    file (or, with bases apart, of several) are alike."""
    header, offset, i = {}, 0, 0
    while offset < total:
        n = min(tensor_bytes, total - offset)
        dtype, shape = ("F16", [n // 2]) if i % 2 == 0 and n % 2 == 0 else ("U8", [n])
        header["%s%04d" % (prefix, i)] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + n]}
        offset, i = offset + n, i + 1
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    block = bytearray(os.urandom(64 * MIB))
    with open(path + ".part", "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        written = 0
        while written < total:
            for at in range(0, len(block), MIB):  # stamp every MiB with its position
                struct.pack_into("<Q", block, at, stamp_base + written + at)
            n = min(len(block), total - written)
            f.write(memoryview(block)[:n])
            written += n
    os.rename(path + ".part", path)


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                fields[key] = int(value.split()[0])
    return fields


def wait_for_refill(pid, shmem_before_kib, reserve_kib, timeout=300):
    """Waits until the daemon's resident shared memory holds the replica and a refilled reserve
    of reserve_kib beside what it held before the call (at most timeout seconds)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc_status(pid).get("RssShmem", 0) >= shmem_before_kib + reserve_kib * 0.99:
            return
        time.sleep(0.2)


def system_shmem_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Shmem:"):
                return int(line.split()[1])
    return 0


def drop_page_cache(path):
    """Drops the page cache where the kernel lets this process, else reads the file (warm)."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return "cold"
    except OSError:
        with open(path, "rb") as f:
            while f.read(64 * MIB):
                pass
        return "warm"


def evict_file(path):
    """Drops only this file's pages from the page cache (posix_fadvise DONTNEED), leaving the rest
    of a shared machine's cache alone; pages something still maps stay."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    return "cold_evicted"


def cached_kib(path):
    """KiB of the file in the page cache (fincore), or -1 when it cannot be told."""
    try:
        text = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                              check=True, capture_output=True, text=True).stdout
        return int(text.split()[0]) // KIB
    except (OSError, subprocess.CalledProcessError, ValueError, IndexError):
        return -1


def copy_out(mapping, size, chunk=8 * MIB):
    """Copies every byte of the mapping into one reused buffer, as a reader of the weights does."""
    buf = bytearray(chunk)
    view = memoryview(mapping)
    for at in range(0, size, chunk):
        n = min(chunk, size - at)
        buf[:n] = view[at:at + n]
    view.release()


def cp_baseline(data, read):
    """The same bytes by `cp` into /dev/shm, mapped and read the way the replica was."""
    handle, copy = tempfile.mkstemp(prefix="mg-bench-cp-", dir="/dev/shm")
    os.close(handle)
    try:
        start = time.monotonic()
        subprocess.run(["cp", data, copy], check=True)
        fields = {"cp_secs": time.monotonic() - start}
        start = time.monotonic()
        with open(copy, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            mapping = mmap.mmap(f.fileno(), size, flags=mmap.MAP_SHARED | mmap.MAP_POPULATE,
                                prot=mmap.PROT_READ)
        fields["cp_map_secs"] = time.monotonic() - start
        if read:
            start = time.monotonic()
            copy_out(mapping, size)
            fields["cp_read_secs"] = time.monotonic() - start
        mapping.close()
        return fields
    finally:
        os.unlink(copy)


def fresh_mapping_fill_secs(size, chunk=8 * MIB):
    """Seconds to fill a fresh memfd mapping of size bytes from a reused buffer: the floor of any
    load that writes a new host replica through its mapping on this machine (first touch)."""
    fd = os.memfd_create("mg-bench-floor")
    try:
        os.ftruncate(fd, size)
        mapping = mmap.mmap(fd, size, flags=mmap.MAP_SHARED)
        buf = bytes(os.urandom(chunk))
        start = time.monotonic()
        for at in range(0, size, chunk):
            n = min(chunk, size - at)
            mapping[at:at + n] = buf[:n]
        seconds = time.monotonic() - start
        mapping.close()
        return seconds
    finally:
        os.close(fd)


def start_profile(pid):
    """With MG_BENCH_PERF=FILE: `perf record -g` of the daemon while the load runs."""
    path = os.environ.get("MG_BENCH_PERF")
    if not path:
        return None
    perf = subprocess.Popen(["perf", "record", "-g", "-o", path, "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)  # perf attaches to every thread first
    return perf


def stop_profile(perf):
    if perf is not None:
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=120)


def stop_daemon(process, log):
    """SIGTERM, two minutes to stop, then SIGKILL; closes its log."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    log.close()


class Daemon:
    def __init__(self, binary, root, threads, block, stable_bytes, lanes=2, prefault_bytes=0,
                 engine_lines=""):
        self.root = root
        self.prefault_bytes = prefault_bytes
        self.engine_lines = engine_lines  # more of the engine section, indented by two spaces
        self.pools = {"engine": (block, max(16, 2 * threads) * block),
                      "comm_gpu": (MIB, (lanes * 4 + 4) * MIB), "comm_cpu": (MIB, 4 * MIB)}
        self.storage = os.path.join(root, "storage")
        os.makedirs(self.storage, exist_ok=True)
        log_path = os.path.join(root, "daemon.log")
        for _ in range(3):  # the free port may be taken before the daemon binds it
            self.port = free_port()
            config = os.path.join(root, "daemon.yaml")
            with open(config, "w") as f:
                f.write(self._config(threads, block, stable_bytes, lanes))
            env = dict(os.environ, MARROWGATE_HOME=os.path.join(root, "home"),
                       MARROWGATE_CUDA_BACKEND=os.environ.get("MARROWGATE_CUDA_BACKEND", "fake"))
            env.setdefault("TEST_TMPDIR", root)
            env.pop("MARROWGATE_INSTANCE", None)
            self.log = open(log_path, "w")
            self.process = subprocess.Popen([binary, "--config=" + config], env=env,
                                            stdout=self.log, stderr=subprocess.STDOUT)
            if DaemonFixture.wait_for_line(log_path, self.process,
                                                 "marrowgate-daemon listening on", timeout=120):
                return
            self.stop()
        raise RuntimeError("daemon did not start:\n" + open(log_path).read()[-4000:])

    def _config(self, threads, block, stable_bytes, lanes):
        classes = "".join("    - name: %s\n      slice_bytes: %d\n      pool_bytes: %d\n"
                          % (name, s, p) for name, (s, p) in self.pools.items())
        return ("server:\n  listen:\n    host: 127.0.0.1\n    port: %d\n"
                "  p2p_listen:\n    host: 127.0.0.1\n    port: 0\n"
                "  num_threads: %d\n  storage_path: %s\n"
                "high_availability:\n  enabled: false\n"
                "engine:\n  artifact_chunk_bytes: %d\n  streaming_buffer_chunks: 4\n%s"
                "  cpu_shared_memory:\n    enabled: true\n    prefault_bytes: %d\n"
                "  memory_tiers:\n    stable_bytes: %d\n"
                "communicator:\n  transport:\n    tcp_conn_count: %d\n"
                "pinned_memory:\n  allocation_timeout: 30s\n  classes:\n%s"
                "observability:\n  logging:\n    level: info\n"
                % (self.port, threads, self.storage, 4 * block, self.engine_lines,
                   self.prefault_bytes,
                   stable_bytes, lanes, classes))

    def pool_bytes(self):
        return sum(p for _, p in self.pools.values())

    def stop(self):
        stop_daemon(self.process, self.log)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mib", type=int, default=4096)
    parser.add_argument("--tensor-mib", type=int, default=256)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--block-kib", type=int, default=8192)
    parser.add_argument("--cache", choices=("cold", "evict", "warm"), default="cold")
    parser.add_argument("--read", action="store_true")
    parser.add_argument("--cp-baseline", action="store_true")
    parser.add_argument("--prefault-mib", type=int, default=0)
    args = parser.parse_args()

    pb, pb_grpc = load_model.load_stubs(args.source)

    total = args.mib * MIB
    daemon = Daemon(args.daemon, args.dir, args.threads, args.block_kib * KIB, total + 256 * MIB,
                    prefault_bytes=args.prefault_mib * MIB)
    out = {"bytes": total, "prefault_mib": args.prefault_mib}
    try:
        model = os.path.join(daemon.storage, "model")
        os.makedirs(model, exist_ok=True)
        data = os.path.join(model, "model.safetensors")
        if not os.path.exists(data) or os.path.getsize(data) < total:
            write_safetensors(data, total, args.tensor_mib * MIB)
        channel = load_model.grpc.insecure_channel("127.0.0.1:%d" % daemon.port)
        stub = pb_grpc.StoreDaemonServiceStub(channel)
        socket_path = stub.GetServerConfig(pb.GetServerConfigRequest(),
                                           timeout=30).local_handle_socket_path

        start = time.monotonic()
        imported = stub.ImportArtifactFromPath(
            pb.ImportArtifactFromPathRequest(path=model, verify_checksums=True), timeout=3600)
        out["import_secs"] = time.monotonic() - start

        out["cache"] = {"cold": drop_page_cache, "evict": evict_file}.get(
            args.cache, lambda _: "warm")(data)
        if out["cache"] == "warm":
            with open(data, "rb") as f:
                while f.read(64 * MIB):
                    pass
        out["file_cached_kib"] = cached_kib(data)  # a cold call starts with (almost) nothing
        before, shmem_before = proc_status(daemon.process.pid), system_shmem_kib()

        request = pb.MaterializeReplicaRequest(target_device_type=pb.DEVICE_TYPE_CPU,
                                               replica_uuid="bench-host", pid=os.getpid())
        request.selection.artifact_id = imported.artifact_id
        profile = start_profile(daemon.process.pid)
        start = time.monotonic()
        answer = stub.MaterializeReplica(request, timeout=3600)
        out["materialize_secs"] = time.monotonic() - start
        verified = stub.WaitReplicaVerification(
            pb.WaitReplicaVerificationRequest(replica_uuid="bench-host", timeout_ms=600000),
            timeout=700)
        out["verified_secs"] = time.monotonic() - start
        stop_profile(profile)
        out["verification"] = pb.VerificationStatus.Name(verified.status)

        handle = answer.mem_handle.cpu_memfd
        start = time.monotonic()
        fd = load_model.fetch_memfd(socket_path, answer.mem_handle.lease_token)
        size = handle.size_bytes
        mapping = mmap.mmap(fd, size, flags=mmap.MAP_SHARED | mmap.MAP_POPULATE,
                            prot=mmap.PROT_READ, offset=handle.offset_bytes)
        out["map_secs"] = time.monotonic() - start
        if args.read:
            start = time.monotonic()
            copy_out(mapping, size)
            out["read_secs"] = time.monotonic() - start
        # Spot checks: the first and last payload's first bytes equal the file's.
        with open(data, "rb") as f:
            header_len = struct.unpack("<Q", f.read(8))[0]
            header = json.loads(f.read(header_len))
            for p in (answer.payloads[0], answer.payloads[-1]):
                f.seek(8 + header_len + header[p.name]["data_offsets"][0])
                n = min(4096, p.byte_length)
                if f.read(n) != mapping[p.buffer_offset:p.buffer_offset + n]:
                    raise RuntimeError("tensor %s differs from the file" % p.name)

        if args.prefault_mib:
            # The reserve the replica took was mapped (and counted) before the call; its refill
            # maps a new one once the load ended. Measured after the refill, the growth is what
            # the replica added beside the reserve the daemon keeps either way.
            wait_for_refill(daemon.process.pid, before.get("RssShmem", 0), args.prefault_mib * KIB)
        after, shmem_after = proc_status(daemon.process.pid), system_shmem_kib()
        for key, name in (("VmRSS", "rss"), ("RssAnon", "anon"), ("RssShmem", "shmem"),
                          ("RssFile", "file")):
            out[name + "_before_kib"] = before.get(key, 0)
            out[name + "_after_kib"] = after.get(key, 0)
        out["pools_kib"] = daemon.pool_bytes() // KIB
        out["sys_shmem_kib"] = shmem_after - shmem_before
        out["replica_kib"] = size // KIB
        out["daemon_pid"] = daemon.process.pid
        mapping.close()
        os.close(fd)
        stub.ReleaseReplica(pb.ReleaseReplicaRequest(ticket=answer.ticket), timeout=60)
        channel.close()
        if args.cp_baseline:
            out.update(cp_baseline(data, args.read))
        out["fresh_fill_secs"] = fresh_mapping_fill_secs(total)
    finally:
        daemon.stop()
    print("daemon_load " + " ".join("%s=%s" % (k, ("%.4f" % v) if isinstance(v, float) else v)
                                    for k, v in out.items()))


if __name__ == "__main__":
    main()
