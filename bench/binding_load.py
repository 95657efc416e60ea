#!/usr/bin/env python3
"""An owned binding filled from an import through a running marrowgate-daemon (simulated GPU).

Starts marrowgate-daemon as bench/daemon_load.py does, writes one safetensors file of SIZE_MIB
into its storage root (tensors of TENSOR_MIB) and imports it, then, over a warm page cache, times
CreateOwnedBinding of a layout that places every tensor at its canonical offset in one storage
(the daemon allocates the memory and writes the artifact into it), and RefillOwnedBinding of the
same binding from the same artifact (the memory exists: its pages were written by the create),
each from the call to its answer.

Prints one line of key=value fields: bytes, import_secs, create_secs, refill_secs, rounds (the
refill is repeated and the best kept).

usage: binding_load.py --daemon BIN --source REPO --dir DIR --mib N --threads T --block-kib B
                       [--refills R]
"""

import argparse
import json
import os
import struct
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "examples"), os.path.join(HERE, "..", "tests", "daemon")]
import daemon_load  # noqa: E402  (the daemon runner and the safetensors writer)
import load_model  # noqa: E402

KIB = 1024
MIB = 1024 * KIB


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--tensor-mib", type=int, default=256)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--block-kib", type=int, default=8192)
    parser.add_argument("--refills", type=int, default=2)
    args = parser.parse_args()

    pb, pb_grpc = load_model.load_stubs(args.source)
    total = args.mib * MIB
    daemon = daemon_load.Daemon(args.daemon, args.dir, args.threads, args.block_kib * KIB,
                                256 * MIB)
    out = {"bytes": total}
    try:
        model = os.path.join(daemon.storage, "model")
        os.makedirs(model, exist_ok=True)
        data = os.path.join(model, "model.safetensors")
        if not os.path.exists(data) or os.path.getsize(data) < total:
            daemon_load.write_safetensors(data, total, args.tensor_mib * MIB)
        channel = load_model.grpc.insecure_channel("127.0.0.1:%d" % daemon.port)
        stub = pb_grpc.StoreDaemonServiceStub(channel)
        start = time.monotonic()
        imported = stub.ImportArtifactFromPath(pb.ImportArtifactFromPathRequest(path=model),
                                               timeout=3600)
        out["import_secs"] = time.monotonic() - start
        index = json.loads(imported.canonical_index_bytes)
        # The canonical index: name -> [offset, size, ...]; the storage holds every tensor where
        # the canonical image has it.
        uuid = None  # device 0's, from the daemon's start-up line
        for line in open(os.path.join(args.dir, "daemon.log")):
            if "GPU 0: " in line and ", UUID: " in line and uuid is None:
                uuid = line.rsplit(", UUID: ", 1)[1].split()[0]
        request = pb.CreateOwnedBindingRequest(pid=os.getpid(), binding_layout_id="bench",
                                               target_index_bytes=imported.canonical_index_bytes)
        request.source_selection.artifact_id = imported.artifact_id
        if uuid:
            request.device_uuid = uuid
        layout = request.target_layout
        layout.tensor_spec_kind = pb.TargetLayout.TENSOR_SPEC_KIND_OFFSETS
        index = {k: v for k, v in index.items() if isinstance(v, list)}
        end = max(int(entry[0]) + int(entry[1]) for entry in index.values())
        layout.storages.add(storage_id="s0", device_id=0, storage_length=end)
        for name, entry in index.items():
            layout.offsets.add(name=name, storage_id="s0", storage_offset=int(entry[0]),
                               logical_length=int(entry[1]))
        with open(data, "rb") as f:  # warm: the rows are compared with fio over a warm cache
            while f.read(64 * MIB):
                pass
        start = time.monotonic()
        created = stub.CreateOwnedBinding(request, timeout=3600)
        out["create_secs"] = time.monotonic() - start
        best = None
        for _ in range(args.refills):
            refill = pb.RefillOwnedBindingRequest(binding_id=created.binding_id,
                                                  artifact_id=imported.artifact_id)
            start = time.monotonic()
            stub.RefillOwnedBinding(refill, timeout=3600)
            secs = time.monotonic() - start
            best = secs if best is None else min(best, secs)
        out["refill_secs"] = best
        out["rounds"] = args.refills
        stub.CloseOwnedBinding(pb.CloseOwnedBindingRequest(binding_id=created.binding_id),
                               timeout=60)
        channel.close()
    finally:
        daemon.stop()
    print("binding_load " + " ".join("%s=%s" % (k, ("%.4f" % v) if isinstance(v, float) else v)
                                     for k, v in out.items()))


if __name__ == "__main__":
    main()
