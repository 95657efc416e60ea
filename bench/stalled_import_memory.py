#!/usr/bin/env python3
"""What import streams whose clients never read cost the daemon.

Starts marrowgate-daemon with the example configuration (examples/local.yaml, on a free loopback
port, with a storage root in DIR), writes a safetensors model whose header is about HEADER_MIB of
tensor entries (so that the stream's last event, which carries the canonical index, is tens of
MiB), imports it once with the stream read to its end (the import cache then holds it; waits
twelve seconds so that the allocator has given back what that import freed), then starts CLIENTS
import streams of it, each on a connection of its own, and never reads them. With --fresh each
client imports a directory of its own instead, none imported before. With --read the clients
read their streams to the end, for the memory the same imports keep when they are read.

Prints one line of key=value fields:
  clients, header_bytes, result_bytes (the canonical index the last event carries),
  base_mib (VmRSS before the streams), stalled_mib (VmRSS once it has stopped growing with the
  streams unread), per_stream_mib ((stalled - base) / clients), peak_mib (VmHWM growth),
  after_mib (VmRSS AFTER seconds later, the clients still connected and reading nothing),
  per_stream_after_mib, ended (streams the daemon had ended by then, by its log's "import
  stream ended" lines).

usage: stalled_import_memory.py --daemon BIN --source REPO --dir DIR [--clients 12]
                                [--header-mib 30] [--after 40] [--fresh] [--read]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no caches beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "examples"), os.path.join(HERE, "..", "tests", "daemon")]
import grpc  # noqa: E402
import load_model  # noqa: E402  (stubs generated from the schema files)
from daemon_api_client_test import DaemonFixture, free_port  # noqa: E402
from daemon_load import stop_daemon  # noqa: E402

MIB = 1 << 20


def write_model(directory, header_mib):
    """One safetensors file of two-element float16 tensors named as a large model names them,
    enough of them that the header is about `header_mib` MiB."""
    os.makedirs(directory, exist_ok=True)
    header, offset, i = {}, 0, 0
    size = 2
    while size < header_mib * MIB:
        name = "model.layers.%d.mlp.experts.%d.up_proj.weight" % (i // 512, i % 512)
        entry = {"dtype": "F16", "shape": [2], "data_offsets": [offset, offset + 4]}
        header[name] = entry
        size += len(name) + len(json.dumps(entry)) + 4
        offset += 4
        i += 1
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(os.path.join(directory, "model.safetensors"), "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text + b"\0" * offset)
    return len(text)


def example_config(source, port, storage):
    """examples/local.yaml with the gRPC port and the storage root replaced."""
    with open(os.path.join(source, "examples", "local.yaml")) as f:
        text = f.read()
    text = re.sub(r"(\n  listen:\n    host: [^\n]*\n    port: )\d+", r"\g<1>%d" % port, text, 1)
    return re.sub(r"(\n  storage_path: )[^\n]*", r"\g<1>" + storage, text, 1)


def start_daemon(binary, source, root):
    storage = os.path.join(root, "storage")
    os.makedirs(storage, exist_ok=True)
    log_path = os.path.join(root, "daemon.log")
    for _ in range(3):  # the free port may be taken before the daemon binds it
        port = free_port()
        config = os.path.join(root, "daemon.yaml")
        with open(config, "w") as f:
            f.write(example_config(source, port, storage))
        env = dict(os.environ, MARROWGATE_HOME=os.path.join(root, "home"),
                   MARROWGATE_CUDA_BACKEND=os.environ.get("MARROWGATE_CUDA_BACKEND", "fake"))
        env.setdefault("TEST_TMPDIR", root)
        log = open(log_path, "w")
        process = subprocess.Popen([binary, "--config=" + config], env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
        if DaemonFixture.wait_for_line(log_path, process, "marrowgate-daemon listening on",
                                       timeout=120):
            return process, log, port, storage
        stop_daemon(process, log)
    raise RuntimeError("daemon did not start:\n" + open(log_path).read()[-4000:])


def rss_mib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0


def wait_until_steady(pid, steady_secs=3, limit_secs=120):
    """The daemon's VmRSS once it has not grown by more than 1 MiB for `steady_secs`."""
    start = last_change = time.monotonic()
    last = rss_mib(pid)
    while time.monotonic() - start < limit_secs:
        time.sleep(0.25)
        now = rss_mib(pid)
        if now > last + 1:
            last, last_change = now, time.monotonic()
        elif time.monotonic() - last_change >= steady_secs:
            break
    return rss_mib(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--clients", type=int, default=12)
    parser.add_argument("--header-mib", type=int, default=30)
    parser.add_argument("--after", type=float, default=40)
    parser.add_argument("--fresh", action="store_true")
    parser.add_argument("--read", action="store_true")
    args = parser.parse_args()
    pb, pb_grpc = load_model.load_stubs(args.source)
    os.makedirs(args.dir, exist_ok=True)
    process, log, port, storage = start_daemon(args.daemon, args.source, args.dir)
    pid = process.pid
    options = [("grpc.max_receive_message_length", -1), ("grpc.use_local_subchannel_pool", 1)]
    channels, calls = [], []
    try:
        names = ["m%d" % k for k in range(args.clients)] if args.fresh else ["m"]
        header_bytes = 0
        for name in names:
            header_bytes = write_model(os.path.join(storage, name), args.header_mib)
        result_bytes = 0
        if not args.fresh:
            with grpc.insecure_channel("127.0.0.1:%d" % port, options=options) as channel:
                stub = pb_grpc.StoreDaemonServiceStub(channel)
                request = pb.ImportArtifactFromPathRequest(path=os.path.join(storage, "m"))
                for event in stub.ImportArtifactFromPathStream(request, timeout=600):
                    if event.HasField("result"):
                        result_bytes = len(event.result.canonical_index_bytes)
            time.sleep(12)  # the allocator gives back what the import freed
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5\n")  # the peak resident set starts again from the current one
        base = rss_mib(pid)
        for k in range(args.clients):
            channel = grpc.insecure_channel("127.0.0.1:%d" % port, options=options)
            stub = pb_grpc.StoreDaemonServiceStub(channel)
            path = os.path.join(storage, names[k % len(names)])
            # Started, and never read: the client takes none of its events.
            calls.append(stub.ImportArtifactFromPathStream(
                pb.ImportArtifactFromPathRequest(path=path)))
            channels.append(channel)
        if args.read:
            readers = [threading.Thread(target=lambda c=c: sum(1 for _ in c)) for c in calls]
            for t in readers:
                t.start()
            for t in readers:
                t.join()
        stalled = wait_until_steady(pid)
        peak = rss_mib(pid, "VmHWM")
        time.sleep(args.after)
        after = rss_mib(pid)
        with open(os.path.join(args.dir, "daemon.log")) as f:
            ended = f.read().count("import stream ended")
        n = args.clients
        print("clients=%d fresh=%d read=%d header_bytes=%d result_bytes=%d base_mib=%.0f stalled_mib=%.0f "
              "per_stream_mib=%.1f peak_mib=%.0f after_mib=%.0f per_stream_after_mib=%.1f ended=%d"
              % (n, args.fresh, args.read, header_bytes, result_bytes, base, stalled, (stalled - base) / n,
                 peak - base, after, (after - base) / n, ended), flush=True)
    finally:
        for c in calls:
            c.cancel()
        for channel in channels:
            channel.close()
        stop_daemon(process, log)


if __name__ == "__main__":
    main()
