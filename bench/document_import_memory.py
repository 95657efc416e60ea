#!/usr/bin/env python3
"""What importing a directory whose metadata file is at its size bound costs the daemon.

Starts marrowgate-daemon (simulated GPU backend) with a storage root in DIR, writes model
directories whose tensor index (JSON or CBOR) or safetensors header is at or near its file bound
and shaped to take the most memory for its size (a CBOR byte string, a shape of ones, a dense
index of scalars, an index of eight-dimension tensors of ones, a safetensors header whose
__metadata__ holds small arrays and objects, or long arrays of numbers; a JSON index of one
60 MiB string or number that is refused as it ends, whose refusal quotes it), plus real-shaped
indexes, and imports each (its data not hashed), one at a time and two at once (two directories
of the same kind), twelve seconds apart so that the allocator has given back what the last run
freed. Before each run the daemon's peak resident set is reset (/proc/PID/clear_refs "5"); after
it the script prints one line of key=value fields:
  case, bytes (of the document), at_once, outcome (ok or the gRPC codes of the failures),
  growth_mib (VmHWM after the run minus VmRSS before it), rss_after_mib (VmRSS after the run
  minus VmRSS before it).
Figures, not goals (no import should grow the daemon by a GiB); the refusal texts are printed
with --verbose. Each document is written three times over: about 2 GiB of disk in DIR.

usage: document_import_memory.py --daemon BIN --source REPO --dir DIR [--cases a,b] [--verbose]
"""

import argparse
import os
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

MIB = 1 << 20
INDEX_BOUND = 64 * MIB  # tensor_index.json and tensor_index.cbor
HEADER_BOUND = 100 * MIB  # a safetensors header


def cbor_head(major, value):
    if value < 24:
        return bytes([major << 5 | value])
    for info, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if value < 1 << (8 * size):
            return bytes([major << 5 | info]) + value.to_bytes(size, "big")
    raise ValueError(value)


def cbor_text(s):
    b = s.encode()
    return cbor_head(3, len(b)) + b


def index_cbor_byte_string(limit):
    """{"w": [0, 4096, h'...', [1], "torch.uint8", 0]}: a byte string in place of a shape."""
    head = cbor_head(5, 1) + cbor_text("w") + cbor_head(4, 6) + cbor_head(0, 0) + cbor_head(0, 4096)
    tail = cbor_head(4, 1) + cbor_head(0, 1) + cbor_text("torch.uint8") + cbor_head(0, 0)
    n = limit - len(head) - len(tail) - 9
    return head + cbor_head(2, n) + b"\xff" * n + tail, 4096


def index_json_ones(limit):
    """{"w":[0,4096,[1, 1, ...],[1],"torch.uint8",0]}: a shape of ones three bytes each."""
    head, tail = b'{"w":[0,4096,[', b'],[1],"torch.uint8",0]}'
    n = (limit - len(head) - len(tail) + 2) // 3
    return head + b", ".join([b"1"] * n) + tail, 4096


def entries_to_limit(limit, make):
    parts, size, i = [], 2, 0
    while True:
        part = make(i)
        if size + len(part) + 1 > limit:
            break
        parts.append(part)
        size += len(part) + 1
        i += 1
    return parts


def index_json_scalars(limit):
    """The densest real index: short names and scalar float32 tensors."""
    parts = entries_to_limit(limit, lambda i: b'"t%d":[%d,4,[],[],"torch.float32",0]' % (i, 4 * i))
    return b"{" + b",".join(parts) + b"}", 4 * len(parts)


def real_entry(i):
    return (b'"model.layers.%d.self_attn.q_proj.weight":[%d,8,[2,2],[2,1],"torch.float16",0]'
            % (i, 8 * i))


def index_json_real(limit):
    parts = entries_to_limit(limit, real_entry)
    return b"{" + b",".join(parts) + b"}", 8 * len(parts)


def index_json_real_tensors(count):
    parts = [real_entry(i) for i in range(count)]
    return b"{" + b",".join(parts) + b"}", 8 * count


def index_cbor_ones8(limit):
    """Eight-dimension float32 tensors of ones: "t<i>": [4i, 4, [1 x 8], [1 x 8], dtype, 0]."""
    ones = cbor_head(4, 8) + b"\x01" * 8
    dtype = cbor_text("torch.float32")
    parts, size, i = [], 9, 0
    while True:
        part = (cbor_text("t%d" % i) + cbor_head(4, 6) + cbor_head(0, 4 * i) + cbor_head(0, 4) +
                ones + ones + dtype + cbor_head(0, 0))
        if size + len(part) > limit:
            break
        parts.append(part)
        size += len(part)
        i += 1
    return cbor_head(5, len(parts)) + b"".join(parts), 4 * len(parts)


def safetensors_metadata(limit, unit=b'[1,2],{"k":3},'):
    """A header of one tensor whose __metadata__ holds an array of `unit`s (small arrays and
    objects, or long arrays of numbers)."""
    tensor = b'"w":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}'
    head, tail = b'{"__metadata__":{"a":[', b']},' + tensor + b"}"
    n = (limit - len(head) - len(tail)) // len(unit)
    body = (unit * n)[:-1]
    text = head + body + tail
    return text + b" " * (limit - len(text)), 1


def index_json_refused_token(number, n=60 * MIB):
    """{"w":"xxx...<U+0001>"} or {"w":1000...0}: one string or number of n bytes, as long as the
    reader may take within the index's tree bound, then refused as it ends (a control byte in the
    string, a number past what a double holds): the library's refusal quotes it several times."""
    if number:
        return b'{"w":1' + b"0" * n + b"}", 1
    return b'{"w":"' + b"x" * n + b'\x01"}', 1


CASES = {
    "index_cbor_byte_string": ("tensor_index.cbor", lambda: index_cbor_byte_string(INDEX_BOUND)),
    "index_json_ones": ("tensor_index.json", lambda: index_json_ones(INDEX_BOUND)),
    "index_json_scalars": ("tensor_index.json", lambda: index_json_scalars(INDEX_BOUND)),
    "index_json_real": ("tensor_index.json", lambda: index_json_real(INDEX_BOUND)),
    "index_cbor_ones8": ("tensor_index.cbor", lambda: index_cbor_ones8(INDEX_BOUND)),
    "index_cbor_ones8_6mib": ("tensor_index.cbor", lambda: index_cbor_ones8(6 * MIB)),
    "index_json_real_100k": ("tensor_index.json", lambda: index_json_real_tensors(100000)),
    "index_json_refused_string": (
        "tensor_index.json", lambda: index_json_refused_token(number=False)),
    "index_json_refused_number": (
        "tensor_index.json", lambda: index_json_refused_token(number=True)),
    # The longest whose refusal's copies the tree bound leaves room for.
    "index_json_refused_string_30mib": (
        "tensor_index.json", lambda: index_json_refused_token(number=False, n=30 * MIB - 64)),
    "index_json_refused_number_30mib": (
        "tensor_index.json", lambda: index_json_refused_token(number=True, n=30 * MIB - 64)),
    "safetensors_metadata": ("model.safetensors", lambda: safetensors_metadata(HEADER_BOUND)),
    "safetensors_metadata_numbers": (
        "model.safetensors",
        lambda: safetensors_metadata(HEADER_BOUND, b"[" + b",".join([b"10"] * 1000) + b"],")),
}


def write_case(directory, file_name, document, data_bytes):
    os.makedirs(directory, exist_ok=True)
    if file_name.endswith(".safetensors"):
        with open(os.path.join(directory, file_name), "wb") as f:
            f.write(struct.pack("<Q", len(document)) + document + b"\0" * data_bytes)
        return
    with open(os.path.join(directory, file_name), "wb") as f:
        f.write(document)
    with open(os.path.join(directory, "tensor.data_0"), "wb") as f:
        f.truncate(max(data_bytes, 1))  # sparse: the data is never read


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def run(stub, pb, pid, directories, verbose):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5\n")  # the peak resident set starts again from the current one
    before = status_kib(pid, "VmRSS")
    outcomes = [None] * len(directories)

    def one(i):
        try:
            stub.ImportArtifactFromPath(
                pb.ImportArtifactFromPathRequest(path=directories[i], verify_checksums=False),
                timeout=600)
            outcomes[i] = "ok"
        except Exception as e:  # grpc.RpcError
            outcomes[i] = e.code().name if hasattr(e, "code") else type(e).__name__
            if verbose:
                print("  %s: %s" % (directories[i], e.details() if hasattr(e, "details") else e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(directories))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status_kib(pid, "VmHWM")
    after = status_kib(pid, "VmRSS")
    return ",".join(sorted(set(outcomes))), (peak - before) / 1024, (after - before) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    pb, pb_grpc = load_model.load_stubs(args.source)
    os.makedirs(args.dir, exist_ok=True)
    daemon = daemon_load.Daemon(args.daemon, args.dir, threads=4, block=MIB, stable_bytes=256 * MIB)
    try:
        # The reply carries the canonical index: no bound on its size here.
        channel = grpc.insecure_channel("127.0.0.1:%d" % daemon.port,
                                        options=[("grpc.max_receive_message_length", -1)])
        stub = pb_grpc.StoreDaemonServiceStub(channel)
        pid = daemon.process.pid
        for name in args.cases.split(","):
            file_name, make = CASES[name]
            document, data_bytes = make()
            dirs = [os.path.join(daemon.storage, "%s_%d" % (name, k)) for k in range(3)]
            for d in dirs:
                write_case(d, file_name, document, data_bytes)
            for at_once, chosen in ((1, dirs[:1]), (2, dirs[1:])):
                time.sleep(12)  # the allocator gives back what the last run freed
                outcome, growth, kept = run(stub, pb, pid, chosen, args.verbose)
                print("case=%s bytes=%d at_once=%d outcome=%s growth_mib=%.0f rss_after_mib=%.0f"
                      % (name, len(document), at_once, outcome, growth, kept), flush=True)
        channel.close()
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
