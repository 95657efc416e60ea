#!/usr/bin/env python3
"""Load a model through a running marrowgate daemon and read its tensors from host memory.

    /usr/bin/python3 examples/load_model.py DIRECTORY [--address 127.0.0.1:50051] [--gpu [UUID]]

DIRECTORY holds safetensors files beneath the daemon's trusted disk root (`make run`:
build/run-local/storage); a path that leads somewhere from the current directory (or whose
directory does) is sent absolute, any other relative one as it stands, and the daemon takes it
beneath its root. The client

  1. imports the directory as an artifact (ImportArtifactFromPathStream, with progress),
  2. materializes the artifact into host memory (MaterializeReplica, device CPU) and waits with
     ConfirmReplica until the replica is ready (an ALLOCATED reply may name a replica that is
     still loading, e.g. one another client's load is filling; its bytes count only once
     ConfirmReplica answers code 0),
  3. trades the reply's lease token for the replica's memfd on the daemon's local handle socket
     (a Unix socket; the descriptor arrives as SCM_RIGHTS ancillary data),
  4. maps the memfd read-only and reads every tensor where the reply's payload table puts it,
  5. gives everything back: the token on the handle socket, the replica with ReleaseReplica.

With --gpu it materializes the artifact into GPU memory instead: MaterializeReplica with device
GPU, on GPU 0 or on the GPU of the UUID given (the daemon's start-up log names each GPU's UUID,
"GPU 1: <name>, UUID: <uuid>"; under MARROWGATE_CUDA_BACKEND=fake they are simulated). It waits
for the replica and its verification and prints its tensors and the size of the CUDA IPC handle
a serving process opens them through (this client reads no GPU memory itself), then releases it.

The gRPC stubs are generated at start from the repository's .proto files by protoc and
grpc_python_plugin into a temporary directory; only Debian's python3-grpcio and python3-protobuf
are needed besides the standard library (scripts/install-deps.sh installs them), so run it with
the system interpreter, /usr/bin/python3, when another python3 comes first on PATH.
"""

import argparse
import atexit
import mmap
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

try:
    import grpc
except ImportError:
    sys.exit("load_model: needs Debian's python3-grpcio and python3-protobuf: run it with "
             "/usr/bin/python3 (scripts/install-deps.sh installs them)")

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The local handle socket takes one request per connection: the opcode byte, the token's length
# (32-bit, the host's byte order) and the token; it answers with one status byte, which carries
# the descriptor as SCM_RIGHTS ancillary data when a fetch succeeds.
OP_FETCH_MEMFD = 1
OP_RELEASE_TOKEN = 2
OP_ATTACH_REGION = 3  # a registered shared host region's memfd, for its attach token
HANDLE_REPLIES = {0: "ok", 1: "not found", 2: "failed precondition", 3: "permission denied",
                  4: "error"}


def generate_stubs(source_root, out_dir):
    """Python modules for every .proto under marrowgate/, gRPC stubs for the daemon API."""
    protos = []
    for base, _, files in os.walk(os.path.join(source_root, "marrowgate")):
        protos += [os.path.relpath(os.path.join(base, f), source_root)
                   for f in files if f.endswith(".proto")]
    subprocess.run(["protoc", "-I", source_root, "--python_out", out_dir] + sorted(protos),
                   check=True)
    subprocess.run(["protoc", "-I", source_root, "--grpc_out", out_dir,
                    "--plugin=protoc-gen-grpc=" + shutil.which("grpc_python_plugin"),
                    "marrowgate/daemon/v2/store_daemon.proto"], check=True)
    for base, dirs, _ in os.walk(out_dir):  # packages for the generated modules
        for d in dirs:
            open(os.path.join(base, d, "__init__.py"), "a").close()


def load_stubs(source_root=SOURCE_ROOT):
    """Generates the stubs into a temporary directory (removed at exit) and imports them."""
    out_dir = tempfile.mkdtemp(prefix="marrowgate-stubs-")
    atexit.register(shutil.rmtree, out_dir, True)
    generate_stubs(source_root, out_dir)
    sys.path.insert(0, out_dir)
    from marrowgate.daemon.v2 import store_daemon_pb2, store_daemon_pb2_grpc
    return store_daemon_pb2, store_daemon_pb2_grpc


def address_from_config(path):
    """The gRPC address ("host:port") a daemon started with the configuration file `path` listens
    on: its `server.listen` host and port, in block form (as examples/local.yaml writes them) or
    in flow form (`listen: {host: ..., port: ...}`). The standard library reads no YAML, so this
    reads those two keys only."""
    with open(path) as f:
        lines = f.read().splitlines()
    section, found = None, {}
    for line in lines:
        text = line.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        indent = len(text) - len(text.lstrip())
        key, _, value = text.strip().partition(":")
        value = value.strip()
        if indent == 0:
            section = "server" if key == "server" else None
        elif section == "server" and key == "listen":
            section = "listen"
            if value.startswith("{"):
                for item in value.strip("{}").split(","):
                    k, _, v = item.partition(":")
                    found[k.strip()] = v.strip()
        elif section == "listen" and indent >= 4 and key in ("host", "port"):
            found[key] = value
        elif section == "listen" and indent < 4:
            section = "server"
    if "port" not in found:
        raise ValueError("%s sets no server.listen.port" % path)
    return "%s:%s" % (found.get("host", "127.0.0.1").strip("\"'"), found["port"])


class HandleSocketError(Exception):
    def __init__(self, op, reply):
        self.reply = reply
        super().__init__("local handle socket refused opcode %d: %s" %
                         (op, HANDLE_REPLIES.get(reply, "no reply")))


def handle_request(socket_path, op, token):
    """One exchange on the local handle socket: the reply byte and the descriptor, if any."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(socket_path)
        s.sendall(struct.pack("=BI", op, len(token)) + token)
        data, fds, _, _ = socket.recv_fds(s, 1, 1)
    reply = data[0] if data else None
    if reply != 0:
        for fd in fds:
            os.close(fd)
        raise HandleSocketError(op, reply)
    return fds[0] if fds else None


def fetch_memfd(socket_path, token):
    fd = handle_request(socket_path, OP_FETCH_MEMFD, token)
    if fd is None:
        raise HandleSocketError(OP_FETCH_MEMFD, None)
    return fd


def release_token(socket_path, token):
    handle_request(socket_path, OP_RELEASE_TOKEN, token)


class HostReplica:
    """A host replica mapped from its memfd; `tensor(name)` is a read-only view of its bytes."""

    def __init__(self, fd, size, offset, payloads):
        start = offset - offset % mmap.ALLOCATIONGRANULARITY  # mmap wants an aligned offset
        self._map = mmap.mmap(fd, size + offset - start, mmap.MAP_SHARED, mmap.PROT_READ,
                              offset=start)
        self._view = memoryview(self._map)[offset - start:]
        self.payloads = {p.name: p for p in payloads}

    def tensor(self, name):
        p = self.payloads[name]
        return self._view[p.buffer_offset:p.buffer_offset + p.byte_length]

    def close(self):
        self._view.release()
        self._map.close()


class HostRegion:
    """A shared host region the daemon made (a memfd) and registered for this process, mapped
    read-write here: byte artifacts are put from it and got into it."""

    def __init__(self, ref, fd, size):
        self.ref = ref  # the RegionRef a layout names
        self.size = size
        self.map = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)

    def close(self):
        self.map.close()


class Client:
    def __init__(self, address, pb, pb_grpc):
        self.pb = pb
        self.channel = grpc.insecure_channel(address)
        self.stub = pb_grpc.StoreDaemonServiceStub(self.channel)

    def close(self, timeout_s=5):
        """Closes the channel, waiting at most `timeout_s` (a close interrupted by Ctrl-C can
        hang in the gRPC library)."""
        closer = threading.Thread(target=self.channel.close, daemon=True)
        closer.start()
        closer.join(timeout_s)

    def import_directory(self, path, verify_checksums=True, on_event=None):
        """Imports a directory; returns the result (artifact id, canonical index, generation)."""
        request = self.pb.ImportArtifactFromPathRequest(path=path,
                                                        verify_checksums=verify_checksums)
        result = None
        for event in self.stub.ImportArtifactFromPathStream(request, timeout=600):
            if on_event is not None:
                on_event(event)
            if event.HasField("result"):
                result = event.result
        if result is None:
            raise RuntimeError("import of %s ended without a result" % path)
        return result

    def materialize_host(self, artifact_id, replica_uuid=None):
        request = self.pb.MaterializeReplicaRequest(
            replica_uuid=replica_uuid or str(uuid.uuid4()),
            target_device_type=self.pb.DEVICE_TYPE_CPU,
            pid=os.getpid())  # the lease lives while this process does, or until released
        request.selection.artifact_id = artifact_id
        return self.stub.MaterializeReplica(request, timeout=600)

    def materialize_gpu(self, artifact_id, device_uuid="", replica_uuid=None):
        """A load into GPU memory: the GPU of `device_uuid`, GPU 0 when it is empty."""
        request = self.pb.MaterializeReplicaRequest(
            replica_uuid=replica_uuid or str(uuid.uuid4()),
            target_device_type=self.pb.DEVICE_TYPE_GPU, device_uuid=device_uuid,
            pid=os.getpid())
        request.selection.artifact_id = artifact_id
        return self.stub.MaterializeReplica(request, timeout=600)

    def confirm(self, replica_uuid, timeout_s=40):
        """Waits until the replica under `replica_uuid` is ready to be read (the daemon waits at
        most 30 s per call); a failed load raises grpc.RpcError."""
        self.stub.ConfirmReplica(self.pb.ConfirmReplicaRequest(replica_uuid=replica_uuid),
                                 timeout=timeout_s)

    def handle_socket_path(self):
        return self.stub.GetServerConfig(self.pb.GetServerConfigRequest(),
                                         timeout=10).local_handle_socket_path

    def wait_verification(self, replica_uuid, timeout_ms=60000):
        return self.stub.WaitReplicaVerification(
            self.pb.WaitReplicaVerificationRequest(replica_uuid=replica_uuid,
                                                   timeout_ms=timeout_ms),
            timeout=timeout_ms / 1000 + 10)

    def release(self, ticket):
        return self.stub.ReleaseReplica(self.pb.ReleaseReplicaRequest(ticket=ticket),
                                        timeout=10).released

    def clear_mem(self):
        """ClearMem (local callers only): the daemon gives back the memory of every replica it
        holds, the byte-artifact bodies among them; a replica a client still maps goes once that
        client lets go."""
        self.stub.ClearMem(self.pb.ClearMemRequest(), timeout=60)

    def register_host_region(self, size):
        """A daemon-managed shared host region of `size` bytes for this process, mapped through
        the local handle socket."""
        request = self.pb.RegisterRegionRequest(
            memory_kind=self.pb.REGION_MEMORY_KIND_HOST_SHARED, owner_pid=os.getpid(),
            size_bytes=size, device_id=-1,
            host_shared=self.pb.HostSharedRegionSpec(daemon_managed=True))
        reply = self.stub.RegisterRegion(request, timeout=10)
        fd = handle_request(self.handle_socket_path(), OP_ATTACH_REGION,
                            reply.host_shared.attach_token)
        try:
            return HostRegion(reply.region, fd, size)
        finally:
            os.close(fd)

    def byte_layout(self, region, placed):
        """A layout of `region` placing each byte artifact id at (offset, length)."""
        layout = self.pb.TargetLayout(
            tensor_spec_kind=self.pb.TargetLayout.TENSOR_SPEC_KIND_OFFSETS)
        layout.storages.add(storage_id="r", device_id=-1, storage_length=region.size,
                            region_ref=region.ref)
        for artifact_id, (offset, length) in placed.items():
            layout.offsets.add(name=artifact_id, storage_id="r", storage_offset=offset,
                               logical_length=length)
        return layout

    def put_from_region(self, region, placed, layout_id, ttl_ms=None):
        """Puts the bytes at `placed` {artifact id: (offset, length)} of `region` as byte
        artifacts of `layout_id` where absent; one outcome per id ("created" or "joined")."""
        request = self.pb.BatchPutIfAbsentFromRegionRequest(
            source_layout=self.byte_layout(region, placed), pid=os.getpid())
        if ttl_ms is not None:
            request.ttl_ms = ttl_ms
        for artifact_id, (_, length) in placed.items():
            item = request.items.add()
            item.selection.artifact_id = artifact_id
            item.invariant.layout_id = layout_id
            item.invariant.byte_length = length
            item.invariant.verification_mode = (
                self.pb.BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY)
        return self.stub.BatchPutIfAbsentFromRegion(request, timeout=60).outcomes

    def get_into_region(self, region, placed):
        """Gets byte artifacts into `region` at `placed` {artifact id: (offset, length)}; one
        outcome per id."""
        request = self.pb.BatchGetIntoRegionRequest(
            target_layout=self.byte_layout(region, placed), pid=os.getpid())
        for artifact_id in placed:
            request.selections.add(artifact_id=artifact_id)
        return self.stub.BatchGetIntoRegion(request, timeout=60).outcomes


def open_host_replica(client, reply):
    """Maps the memfd of a MaterializeReplica reply once the replica is ready (ConfirmReplica);
    the descriptor is closed again."""
    client.confirm(reply.ticket.replica_uuid)
    token = reply.mem_handle.lease_token
    fd = fetch_memfd(client.handle_socket_path(), token)
    try:
        memfd = reply.mem_handle.cpu_memfd
        return HostReplica(fd, memfd.size_bytes, memfd.offset_bytes, reply.payloads)
    finally:
        os.close(fd)


class Ticker:
    """Prints `what` and the seconds since it began every `every_s` seconds until stopped, so
    that a long load shows it is still going."""

    def __init__(self, what, every_s=5):
        self._what = what
        self._every_s = every_s
        self._stop = threading.Event()
        self._start = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(self._every_s):
            print("%s: %d s" % (self._what, time.monotonic() - self._start), flush=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def load_into_gpu(client, artifact_id, device_uuid):
    """Materializes `artifact_id` on the GPU of `device_uuid` (GPU 0 when empty) and prints what
    a serving process would open; releases it again."""
    pb = client.pb
    with Ticker("loading into GPU memory"):
        reply = client.materialize_gpu(artifact_id, device_uuid)
        client.confirm(reply.ticket.replica_uuid)
    verification = client.wait_verification(reply.ticket.replica_uuid)
    on = reply.payloads[0].device_uuid if reply.payloads else device_uuid
    print("GPU replica %s on GPU %s, verification %s, CUDA IPC handle of %d bytes" % (
        reply.ticket.replica_uuid, on, pb.VerificationStatus.Name(verification.status),
        len(reply.mem_handle.cuda_ipc_handle)))
    for p in sorted(reply.payloads, key=lambda p: p.name):
        print("tensor %s %s %s %d bytes at offset %d" % (p.name, p.dtype, list(p.shape),
                                                         p.byte_length, p.buffer_offset))
    client.release(reply.ticket)


def load(client, path, gpu=None):
    """The five steps of the module's description, printing what each one gives; with `gpu` (a
    GPU UUID, or empty for GPU 0), the load into GPU memory instead of host memory."""
    pb = client.pb

    def progress(event):
        # Only the hashing carries byte counts (its first event, before the total is known, and
        # the other phases carry none).
        phase = pb.ImportArtifactPhase.Name(event.phase).replace("IMPORT_ARTIFACT_PHASE_", "")
        line = "import %-21s" % phase
        if event.total_bytes:
            line += " %5.1f%%  %d of %d bytes" % (event.percent, event.processed_bytes,
                                                  event.total_bytes)
        print((line + " " + event.message).rstrip())

    imported = client.import_directory(path, on_event=progress)
    print("artifact", imported.artifact_id)
    if gpu is not None:
        load_into_gpu(client, imported.artifact_id, gpu)
        return

    with Ticker("loading into host memory"):
        reply = client.materialize_host(imported.artifact_id)
        replica = open_host_replica(client, reply)
    verification = client.wait_verification(reply.ticket.replica_uuid)
    print("host replica %s, %d bytes, verification %s" % (
        reply.ticket.replica_uuid, reply.mem_handle.cpu_memfd.size_bytes,
        pb.VerificationStatus.Name(verification.status)))
    for name in sorted(replica.payloads):
        p = replica.payloads[name]
        print("tensor %s %s %s %d bytes: %s..." % (name, p.dtype, list(p.shape), p.byte_length,
                                                   replica.tensor(name)[:16].hex()))

    replica.close()
    release_token(client.handle_socket_path(), reply.mem_handle.lease_token)
    client.release(reply.ticket)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", help="directory of safetensors files")
    parser.add_argument("--address", default="127.0.0.1:50051",
                        help="the daemon's gRPC address (its server.listen host and port)")
    parser.add_argument("--gpu", nargs="?", const="", metavar="UUID",
                        help="load into GPU memory instead of host memory: GPU 0, or the GPU "
                             "of this UUID")
    args = parser.parse_args(argv)
    # A path that leads somewhere from here (or whose directory does) is this shell's, sent
    # absolute; any other relative path is the daemon's, beneath its storage root.
    parent = os.path.dirname(args.directory.rstrip(os.sep))
    here = os.path.exists(args.directory) or (parent != "" and os.path.isdir(parent))
    path = os.path.abspath(args.directory) if here else args.directory

    pb, pb_grpc = load_stubs()
    client = Client(args.address, pb, pb_grpc)
    try:
        load(client, path, args.gpu)
    except (grpc.RpcError, HandleSocketError) as e:
        text = "%s: %s" % (e.code().name, e.details()) if isinstance(e, grpc.RpcError) else e
        print("load_model:", text, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("load_model: interrupted", file=sys.stderr)
        return 130
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
