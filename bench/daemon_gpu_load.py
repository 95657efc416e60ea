#!/usr/bin/env python3
"""GPU loads through a running marrowgate-daemon (simulated GPU backend), timed as serving
processes see them.

Starts marrowgate-daemon on free loopback ports with a storage root in DIR, writes one
safetensors file of SIZE_MIB there (unless it exists; bench/daemon_load.py's writer), imports it
(ImportArtifactFromPath), warms the page cache, then times MaterializeReplica for GPU memory
from the call to its answer:
  --road replica     --gpus 1 or 2 GPUs (two loads at once, one per GPU), the daemon's default
                     strategy (whatever road its plan picks);
  --road collective  GPUs 0 and 1 in one collective load group (world 2), two callers at once,
                     with the owner-file collective switched on for any source (simulated NCCL);
                     timed from the first call to the last answer.
One load per run: a replica stays exported to its client's process (its memory cannot be freed
for a second timed load while this process lives), and each load goes into fresh simulated
device memory, whose pages fault in as the load writes them. The daemon's log names the
executor each load took; it is printed too.

Prints one line: "daemon_gpu_load road=... gpus=... bytes=... secs=... executor=..."
(bytes: the file's size, loaded into each GPU).

usage: daemon_gpu_load.py --daemon BIN --source REPO --dir DIR --mib N --road replica|collective
                          [--gpus 1|2] [--block-kib B]
"""

import argparse
import os
import re
import sys
import threading
import time

sys.dont_write_bytecode = True  # no caches beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "examples")]
import load_model  # noqa: E402  (the example client: stubs)
from daemon_load import MIB, KIB, Daemon, write_safetensors  # noqa: E402

# The owner-file collective switched on for a shared source of any locality.
COLLECTIVE = ("  materialization_strategy: {enable_owner_file_collective: true, "
              "owner_file_collective_shared_fs_only: false, "
              "owner_file_collective_min_dedup_saving_bytes: 1, "
              "owner_file_collective_group_assemble_timeout: 30s, "
              "executor_preference: MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_OWNER_FILE_COLLECTIVE}\n")


def gpu_uuids(log_path):
    """UUID by device index, from the lines the daemon writes as it starts."""
    with open(log_path) as f:
        return {int(m.group(1)): m.group(2)
                for m in re.finditer(r"GPU (\d+): .*?, UUID: (\S+)", f.read())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--tensor-mib", type=int, default=256)
    parser.add_argument("--block-kib", type=int, default=8192)
    parser.add_argument("--road", choices=("replica", "collective"), required=True)
    parser.add_argument("--gpus", type=int, choices=(1, 2), default=1)
    args = parser.parse_args()

    pb, pb_grpc = load_model.load_stubs(args.source)
    total = args.mib * MIB
    daemon = Daemon(args.daemon, args.dir, 4, args.block_kib * KIB, 256 * MIB,
                    engine_lines=COLLECTIVE if args.road == "collective" else "")
    log_path = os.path.join(args.dir, "daemon.log")
    try:
        model = os.path.join(daemon.storage, "model")
        os.makedirs(model, exist_ok=True)
        data = os.path.join(model, "model.safetensors")
        if not os.path.exists(data) or os.path.getsize(data) < total:
            write_safetensors(data, total, args.tensor_mib * MIB)
        channel = load_model.grpc.insecure_channel("127.0.0.1:%d" % daemon.port)
        stub = pb_grpc.StoreDaemonServiceStub(channel)
        imported = stub.ImportArtifactFromPath(pb.ImportArtifactFromPathRequest(path=model),
                                               timeout=3600)
        uuids = gpu_uuids(log_path)
        devices = [0, 1] if args.road == "collective" else list(range(args.gpus))

        def load(device, rank, answers):
            request = pb.MaterializeReplicaRequest(
                target_device_type=pb.DEVICE_TYPE_GPU, device_uuid=uuids[device],
                replica_uuid="bench-gpu-%d" % device, pid=os.getpid())
            request.selection.artifact_id = imported.artifact_id
            if args.road == "collective":
                group = request.collective_load_group
                group.group_id, group.world_size, group.rank = "bench", 2, rank
            answers[rank] = stub.MaterializeReplica(request, timeout=3600)

        answers = [None] * len(devices)
        threads = [threading.Thread(target=load, args=(d, r, answers))
                   for r, d in enumerate(devices)]
        with open(data, "rb") as f:  # warm
            while f.read(64 * MIB):
                pass
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        secs = time.monotonic() - start
        if any(a is None for a in answers):
            raise RuntimeError("a load failed; log:\n" + open(log_path).read()[-4000:])
        channel.close()
    finally:
        daemon.stop()
    with open(log_path) as f:
        executors = re.findall(r"actual_executor=(\w+)", f.read())
    print("daemon_gpu_load road=%s gpus=%d bytes=%d secs=%.4f executor=%s"
          % (args.road, len(devices), total, secs, executors[-1] if executors else "unnamed"))


if __name__ == "__main__":
    main()
