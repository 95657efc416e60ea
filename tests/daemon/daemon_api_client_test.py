#!/usr/bin/env python3
"""The daemon as `make run` starts it, called by an independent client.

The client is the example client (examples/load_model.py): Debian's python3-grpcio with stubs
that protoc and grpc_python_plugin generate at test time from the repository's schema files; none
of the daemon's own code is on the client side. The daemon runs the example configuration
(examples/local.yaml) on a free loopback port.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import grpc
from google.protobuf import symbol_database, text_format

ARGS = None
STUBS = None  # (store_daemon_pb2, store_daemon_pb2_grpc), generated once per run
load_model = None  # the example client, imported from the source tree


def write_safetensors(path, tensors):
    """A safetensors file of (name, dtype, shape, bytes) tensors, stored in the order given."""
    header, data = {}, b""
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": shape,
                        "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text + data)


def write_model(directory, files):
    """A model directory: {file name: tensors}; returns {tensor name: (dtype, shape, bytes)}."""
    os.makedirs(directory)
    tensors = {}
    for file_name, contents in files.items():
        write_safetensors(os.path.join(directory, file_name), contents)
        tensors.update({t[0]: t[1:] for t in contents})
    return tensors


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DaemonFixture(unittest.TestCase):
    """One daemon per test class, started from examples/local.yaml on a free loopback port with
    its trusted disk root in the class's temporary directory."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mg-api-client-")
        cls.pb, cls.pb_grpc = STUBS
        cls.grpc = grpc
        cls.storage = os.path.join(cls.tmp, "storage")  # the example's trusted disk root
        os.makedirs(cls.storage)

        with open(os.path.join(ARGS.source, "examples", "local.yaml")) as f:
            example = f.read()
        cls.daemon = None
        for _ in range(3):  # the free port may be taken before the daemon binds it
            port = free_port()
            config = os.path.join(cls.tmp, "local.yaml")
            text = re.sub(r"port: 50051", "port: %d" % port, example, count=1)
            text = re.sub(r"storage_path: \S+", "storage_path: " + cls.storage, text, count=1)
            with open(config, "w") as f:
                f.write(text)
            log_path = os.path.join(cls.tmp, "daemon.log")
            env = dict(os.environ, MARROWGATE_HOME=os.path.join(cls.tmp, "home"),
                       MARROWGATE_CUDA_BACKEND="fake")
            env.setdefault("TEST_TMPDIR", cls.tmp)
            env.pop("MARROWGATE_INSTANCE", None)
            cls.log = open(log_path, "w")
            daemon = subprocess.Popen([ARGS.daemon, "--config=" + config], env=env,
                                      stdout=cls.log, stderr=subprocess.STDOUT)
            if cls.wait_for_line(log_path, daemon, "marrowgate-daemon listening on"):
                cls.daemon = daemon
                break
            daemon.kill()
            daemon.wait()
            cls.log.close()
        if cls.daemon is None:
            raise RuntimeError("daemon did not start:\n" + open(log_path).read())
        cls.address = "127.0.0.1:%d" % port
        cls.channel = grpc.insecure_channel(cls.address)
        cls.stub = cls.pb_grpc.StoreDaemonServiceStub(cls.channel)

    @staticmethod
    def wait_for_line(path, process, needle, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(path) as f:
                if needle in f.read():
                    return True
            if process.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    @classmethod
    def tearDownClass(cls):
        if cls.daemon is not None:
            cls.channel.close()
            cls.daemon.send_signal(signal.SIGTERM)
            try:
                rc = cls.daemon.wait(timeout=60)
            except subprocess.TimeoutExpired:
                cls.daemon.kill()
                rc = cls.daemon.wait()
            cls.log.close()
            if rc != 0:
                print(open(os.path.join(cls.tmp, "daemon.log")).read(), file=sys.stderr)
            assert rc == 0, "daemon exit status %d" % rc
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, method, request):
        return getattr(self.stub, method)(request, timeout=10)

    @classmethod
    def wait_until_ready(cls, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            config = cls.stub.GetServerConfig(cls.pb.GetServerConfigRequest(), timeout=10)
            if config.startup_phase == cls.pb.DAEMON_STARTUP_PHASE_READY:
                return
            time.sleep(0.05)
        raise RuntimeError("daemon not ready after %d s" % timeout)


class DaemonApiClientTest(DaemonFixture):
    def test_server_config(self):
        deadline = time.monotonic() + 30
        config = self.call("GetServerConfig", self.pb.GetServerConfigRequest())
        while (config.startup_phase != self.pb.DAEMON_STARTUP_PHASE_READY
               and time.monotonic() < deadline):
            self.assertEqual(config.startup_phase, self.pb.DAEMON_STARTUP_PHASE_LISTENING)
            time.sleep(0.1)
            config = self.call("GetServerConfig", self.pb.GetServerConfigRequest())
        self.assertEqual(config.startup_phase, self.pb.DAEMON_STARTUP_PHASE_READY)
        self.assertEqual(config.source_bound_capability_flags, 7)
        self.assertEqual(config.source_bound_contract_version, 4)
        self.assertTrue(config.local_handle_socket_path.endswith(".sock"),
                        config.local_handle_socket_path)
        self.assertEqual(config.artifact_chunk_bytes, 16 * 1024 * 1024)

    def test_loaded_replicas_of_an_empty_daemon(self):
        page = self.call("GetLoadedReplicas", self.pb.GetLoadedReplicasRequest())
        self.assertEqual(len(page.replicas), 0)
        self.assertTrue(page.page_info.HasField("total_size"))
        self.assertEqual(page.page_info.total_size, 0)
        self.assertTrue(page.page_info.HasField("next_page_token"))
        self.assertEqual(page.page_info.next_page_token, "")

    def test_worker_status_epochs(self):
        first = self.call("GetWorkerStatus", self.pb.GetWorkerStatusRequest())
        second = self.call("GetWorkerStatus", self.pb.GetWorkerStatusRequest())
        self.assertEqual(first.cache_epoch, 1)
        self.assertEqual(second.cache_epoch, 2)
        self.assertNotEqual(first.daemon_id, "")
        self.assertTrue(first.is_healthy)
        self.assertFalse(first.is_registered)
        self.assertEqual(first.freshness_state, "current")
        self.assertEqual(first.mem_pool_total_size, 32 * 1024 * 1024)  # the engine's pool
        self.assertEqual(first.mem_pool_available_size, 32 * 1024 * 1024)

    def test_detailed_status(self):
        status = self.call("GetDetailedStatus", self.pb.GetDetailedStatusRequest())
        self.assertTrue(status.is_healthy)
        self.assertFalse(status.is_shutting_down)
        self.assertEqual(status.total_replicas_loaded, 0)
        self.assertEqual(len(status.cpu_replicas), 0)
        # The store engine's pinned pool (the example's engine class: 8 slices of 4 MiB), all
        # of it free while nothing is loaded.
        pool = status.memory_pool_info
        self.assertEqual(pool.total_size_bytes, 32 * 1024 * 1024)
        self.assertEqual(pool.chunk_size_bytes, 4 * 1024 * 1024)
        self.assertEqual(pool.available_bytes, pool.total_size_bytes)
        self.assertEqual(pool.allocated_bytes, 0)

    def test_later_wave_call_is_unimplemented(self):
        with self.assertRaises(self.grpc.RpcError) as raised:
            self.call("WaitPersistenceStatus", self.pb.WaitPersistenceStatusRequest())
        self.assertEqual(raised.exception.code(), self.grpc.StatusCode.UNIMPLEMENTED)
        self.assertIn("QueryPersistenceStatus", raised.exception.details())

    def test_caller_target_calls_without_an_artifact_are_refused(self):
        self.wait_until_ready()
        for method, request, message in (
                ("MaterializeIntoTarget", self.pb.MaterializeIntoTargetRequest(),
                 "selection.artifact_id is required for MaterializeIntoTarget"),
                ("MaterializeIntoMappedTarget", self.pb.MaterializeIntoMappedTargetRequest(),
                 "selection is required for MaterializeIntoMappedTarget")):
            with self.assertRaises(self.grpc.RpcError) as raised:
                self.call(method, request)
            self.assertEqual(raised.exception.code(), self.grpc.StatusCode.INVALID_ARGUMENT)
            self.assertEqual(raised.exception.details(), message)

    def test_materialize_replica_without_an_artifact_is_refused(self):
        with self.assertRaises(self.grpc.RpcError) as raised:
            self.call("MaterializeReplica", self.pb.MaterializeReplicaRequest())
        self.assertEqual(raised.exception.code(), self.grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(raised.exception.details(), "selection.artifact_id is required")

    def test_publish_target_replica_refusals(self):
        """Both publish forms refuse a missing token, then (this daemon has no global store) any
        token before looking at it."""
        self.wait_until_ready()
        for method in ("PublishTargetReplica", "StartPublishTargetReplica"):
            with self.assertRaises(self.grpc.RpcError) as raised:
                self.call(method, self.pb.PublishTargetReplicaRequest())
            self.assertEqual(raised.exception.code(), self.grpc.StatusCode.INVALID_ARGUMENT)
            self.assertEqual(raised.exception.details(),
                             "binding_current_value_publication_token is required")
            request = self.pb.PublishTargetReplicaRequest(
                binding_current_value_publication_token=b"not a token", owner_pid=os.getpid())
            with self.assertRaises(self.grpc.RpcError) as raised:
                self.call(method, request)
            self.assertEqual(raised.exception.code(), self.grpc.StatusCode.FAILED_PRECONDITION)
            self.assertEqual(raised.exception.details(), "Global Store client unavailable")



# Calls that answer an empty request UNIMPLEMENTED, each with why; every other method of the
# descriptor must answer something else. Kept exact both ways: a call that starts answering leaves
# the list, and the README's "What the daemon does not do yet" names the same calls.
NOT_SERVED_YET = {
    "WaitPersistenceStatus": "the daemon has no wait form of the persistence status",
}

# A request (text format; %(pid)d is this process's id) for each call that refuses an empty one
# for its own arguments, with just enough in it to get past those checks to the component that
# serves the call, which must not answer UNIMPLEMENTED either. The ids name nothing this daemon
# holds, so most answers are refusals (NOT_FOUND; FAILED_PRECONDITION without a global store); a
# few make something that this process owns (a binding, a region, a registration, a lease). The
# requests avoid the refusals of one form that the daemon keeps on purpose ("vram_leased
# (in_place=false) is not implemented": the registration leases in place).
CANONICAL_INDEX = "'{\"w\":[0,4,[4],[1],\"torch.uint8\",0]}'"  # one tensor "w" of 4 bytes
STORAGE = 'storage_id: "s" storage_length: 4096'
GPU_STORAGE = ('target_layout { storages { %s region_ref { region_id: "r" '
               'memory_kind: REGION_MEMORY_KIND_VRAM } } ' % STORAGE)
GPU_CALLER = '} pid: %(pid)d device_uuid: "GPU-none"'
OFFSETS = ('offsets { name: "w" storage_id: "s" logical_length: 4 } '
           'tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS ')
BINDING_TARGET = ('target_layout { storages { %s } %s} pid: %%(pid)d device_uuid: "GPU-none" '
                  'binding_layout_id: "l" target_index_bytes: %s'
                  % (STORAGE, OFFSETS, CANONICAL_INDEX))
BYTE_ID = "cgid:byte_artifact~ns~walk~model~layout~key"
PUBLICATION = 'binding_current_value_publication_token: "x" owner_pid: %(pid)d'
FENCE = 'fence { lease_generation: 1 holder_daemon_id: "d" routing_epoch: 1 } '
MINIMAL_REQUESTS = {
    "MaterializeReplica": 'selection { artifact_id: "mi2:unknown" } '
                          'target_device_type: DEVICE_TYPE_CPU replica_uuid: "walk" pid: %(pid)d',
    "MaterializeIntoTarget": 'selection { artifact_id: "mi2:unknown" } ' + GPU_STORAGE + GPU_CALLER,
    "MaterializeIntoMappedTarget": (
        'selection { artifact_id: "mi2:unknown" } ' + GPU_STORAGE + OFFSETS + GPU_CALLER
        + ' copy_plan { version: 1 entries { ckpt_name: "w" dst_name: "w" } }'
        ' dst_tensors { name: "w" shape: 4 dtype: "U8" logical_length: 4 }'),
    "CreateBinding": "ownership: BINDING_OWNERSHIP_CLIENT " + BINDING_TARGET,
    "CreateOwnedBinding": 'source_selection { artifact_id: "mi2:unknown" } ' + BINDING_TARGET,
    "CommitBindingArtifact": 'binding_id: "b" selection { artifact_id: "mi2:unknown" }',
    "BeginBindingUpdate": 'binding_id: "b"',
    "FreezeBindingCurrentValue": 'binding_id: "b" update_epoch: "1"',
    "SealBinding": 'binding_id: "b" update_epoch: "1"',
    "PromoteBindingCurrentValue": 'binding_id: "b" binding_value_id: "v"',
    "StartPromoteBindingCurrentValue": 'binding_id: "b" binding_value_id: "v"',
    "RefillOwnedBinding": 'binding_id: "b" artifact_id: "mi2:unknown"',
    "CloseOwnedBinding": 'binding_id: "b"',
    "SubmitBindingContribution": 'attempt_id: "a" workspace_assembly_id: "w" binding_id: "b" '
                                 'binding_value_id: "v" coverage_plan_hash: "h" '
                                 'coordinator_operation_id: "o" coordinator_generation: 1 '
                                 'contribution_kind: BINDING_CONTRIBUTION_KIND_CANONICAL_FULL',
    "ResolveInstanceExecution": 'instance_id: "i"',
    "BeginReplicaFetch": 'transport_id: "t" artifact_id: "mi2:unknown" view_id: "v" '
                         'device_type: DEVICE_TYPE_CPU',
    "EndReplicaFetch": 'transport_id: "t"',
    "BeginRegisterArtifact": "owner_pid: %(pid)d total_size: 1 lease { in_place: true }",
    "RegisterRegion": "owner_pid: %(pid)d size_bytes: 4096 "
                      "memory_kind: REGION_MEMORY_KIND_HOST_SHARED "
                      "host_shared { daemon_managed: true }",
    "UnregisterRegion": 'region_id: "r" owner_pid: %(pid)d',
    "ActivateStableLocalBacking": 'region_id: "r" owner_pid: %(pid)d slot_bytes: 4096',
    "DeregisterArtifact": 'artifact_id: "mi2:unknown"',
    "StartPublishTargetReplica": PUBLICATION,
    "PublishTargetReplica": PUBLICATION,
    "RetirePublishedReplica": 'artifact_id: "mi2:unknown"',
    "BatchGetIntoRegion": (
        'pid: %%(pid)d selections { artifact_id: "%s" } target_layout { storages { %s '
        'device_id: -1 region_ref { region_id: "r" memory_kind: REGION_MEMORY_KIND_HOST_SHARED } } '
        'offsets { name: "%s" storage_id: "s" logical_length: 4 } '
        'tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS }' % (BYTE_ID, STORAGE, BYTE_ID)),
    "BatchTouchTtl": "ttl_ms: 1000",
    "HomeBatchExists": FENCE,
    "HomeBatchGet": FENCE,
    "HomeBatchPutIfAbsent": FENCE,
    "HomeBatchTouchTtl": FENCE + "ttl_ms: 1000",
    "FetchPayloadRefChunk": 'payload_ref: "x" artifact_id: "a"',
    "FetchBatchPayloadRefChunk": 'batch_payload_ref: "x"',
    "RouteAuthorityStage": 'routed_request { path_family: "immediate_lowering" '
                           'stage_ref: "issuer_validate" }',
    "ImportArtifactFromPath": 'path: "missing"',
    "ImportArtifactFromPathStream": 'path: "missing"',
    "ResolvePublicDiskSource": 'path: "missing"',
    "PromoteMountedSourceArtifact": 'artifact_id: "msa1:unknown"',
    "QueryReplicaStatus": 'ticket { replica_uuid: "r" }',
    "WaitReplicaStatus": 'ticket { replica_uuid: "r" }',
    "ReleaseReplica": 'ticket { replica_uuid: "r" }',
    "WaitReplicaVerification": 'replica_uuid: "r"',
    "CreatePlacementLease": 'artifact_id: "mi2:unknown" ttl_ms: 1000',
    "RenewPlacementLease": 'lease_token: "x" ttl_ms: 1000',
    "ReleasePlacementLease": 'lease_token: "x"',
    "PublishReplicaKey": 'key: "k" artifact_descriptor { artifact_id: "mi2:unknown" }',
    "ResolveKeyMapping": 'key: "k"',
    "SwapKeyMapping": 'key: "k" new_artifact_id: "mi2:unknown"',
    "GetArtifactIndexById": 'artifact_id: "mi2:unknown"',
    "ListArtifactLayouts": 'artifact_id: "mi2:unknown"',
    "StartAssemblyAttempt": 'layout_id: "l"',
    "SealAssemblyAttempt": 'attempt_id: "a"',
    "SealAssembly": 'assembly_id: "a"',
    "StartSealAssembly": 'assembly_id: "a"',
    "GetOperation": 'operation_id: "o"',
    "WaitOperation": 'operation_id: "o" timeout_ms: 1',
    "StartPersistence": 'artifact_id: "mi2:unknown"',
    "QueryPersistenceStatus": 'task_id: "t"',
}


class EveryCallTest(DaemonFixture):
    """Every method of the StoreDaemonService descriptor, the streaming ones too, called with an
    empty request against the daemon as `make run` starts it, then the ones that check their
    arguments first with a minimal valid request."""

    def answers(self, requests):
        """{method name: status code} of every method of the descriptor, each called with its
        request in `requests` (text format), an empty one when it has none there."""
        service = self.pb.DESCRIPTOR.services_by_name["StoreDaemonService"]
        answered = {}
        for method in service.methods:
            path = "/%s/%s" % (service.full_name, method.name)
            request = b""
            if method.name in requests:
                message = symbol_database.Default().GetPrototype(method.input_type)()
                text_format.Parse(requests[method.name] % {"pid": os.getpid()}, message)
                request = message.SerializeToString()
            try:
                if method.client_streaming:
                    self.channel.stream_unary(path)(iter([request] if request else []),
                                                    timeout=10)
                elif method.server_streaming:
                    for _ in self.channel.unary_stream(path)(request, timeout=10):
                        pass
                else:
                    self.channel.unary_unary(path)(request, timeout=10)
                answered[method.name] = self.grpc.StatusCode.OK
            except self.grpc.RpcError as error:
                answered[method.name] = error.code()
        self.assertEqual(len(answered), 86)
        return answered

    @staticmethod
    def named(answered, code):
        return sorted(name for name, answer in answered.items() if answer == code)

    def test_every_call_is_served_but_the_listed_ones(self):
        self.wait_until_ready()
        self.maxDiff = None
        empty = self.answers({})
        self.assertEqual(self.named(empty, self.grpc.StatusCode.UNIMPLEMENTED),
                         sorted(NOT_SERVED_YET))
        # Each call that refuses an empty request for its arguments has its minimal request,
        # and none of those reaches a component that is not there.
        refused = self.named(empty, self.grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(sorted(set(refused) - set(MINIMAL_REQUESTS)), [])
        self.assertEqual(sorted(set(MINIMAL_REQUESTS) - set(empty)), [])
        minimal = self.answers(MINIMAL_REQUESTS)
        self.assertEqual(self.named(minimal, self.grpc.StatusCode.UNIMPLEMENTED),
                         sorted(NOT_SERVED_YET))
        # The daemon serves on after the whole walk.
        self.call("GetServerConfig", self.pb.GetServerConfigRequest())


# The dtype names of the reply's payload table for the file's dtypes.
PAYLOAD_DTYPES = {"F32": "torch.float32", "F16": "torch.float16", "U8": "torch.uint8"}


class ModelLoadTest(DaemonFixture):
    """A model directory in the trusted root imported, materialized into host memory and read
    through the memfd that the local handle socket passes, by the example client."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wait_until_ready()
        cls.client = load_model.Client(cls.address, cls.pb, cls.pb_grpc)
        cls.addClassCleanup(cls.client.close)

    def model(self, name, files):
        directory = os.path.join(self.storage, name)
        return directory, write_model(directory, files)

    def test_import_materialize_and_read_the_memfd(self):
        # Two files, three dtypes; a tensor of 1 MiB spans many pages of the mapping, one of 5
        # bytes leaves the next one unaligned in the file, and names are stored out of order.
        directory, tensors = self.model("model", {
            "model-00001-of-00002.safetensors": [
                ("embed", "F32", [512, 512], os.urandom(1 << 20)),
                ("norm", "F16", [7], os.urandom(14))],
            "model-00002-of-00002.safetensors": [
                ("head.weight", "F16", [3, 4], os.urandom(24)),
                ("head.bias", "U8", [5], os.urandom(5))]})

        events = []
        result = self.client.import_directory(directory, on_event=events.append)
        self.assertTrue(result.artifact_id.startswith("mi2:"), result.artifact_id)
        self.assertEqual(result.import_state, self.pb.IMPORT_ARTIFACT_STATE_READY)
        self.assertEqual([e.seq for e in events], list(range(1, len(events) + 1)))
        self.assertFalse([e for e in events if e.error])
        self.assertEqual(events[-1].phase, self.pb.IMPORT_ARTIFACT_PHASE_DONE)
        self.assertEqual(events[-1].result.artifact_id, result.artifact_id)
        hashed = [e for e in events
                  if e.phase == self.pb.IMPORT_ARTIFACT_PHASE_HASH_DATA and e.total_bytes]
        processed = [e.processed_bytes for e in hashed]
        self.assertTrue(processed, events)
        self.assertEqual(processed, sorted(processed))
        self.assertEqual(processed[-1], hashed[-1].total_bytes)
        self.assertGreaterEqual(hashed[-1].total_bytes, sum(len(t[2]) for t in tensors.values()))

        reply = self.client.materialize_host(result.artifact_id, "py-host-1")
        self.assertEqual(reply.status, self.pb.MATERIALIZE_REPLICA_STATUS_ALLOCATED)
        self.assertEqual(reply.source, self.pb.MATERIALIZATION_SOURCE_DISK)
        self.assertEqual(reply.ticket.replica_uuid, "py-host-1")
        self.assertTrue(reply.mem_handle.HasField("cpu_memfd"))
        replica = load_model.open_host_replica(self.client, reply)
        self.addCleanup(replica.close)
        self.assertEqual(sorted(replica.payloads), sorted(tensors))
        for name, (dtype, shape, raw) in tensors.items():
            with self.subTest(tensor=name):
                payload = replica.payloads[name]
                self.assertEqual(payload.dtype, PAYLOAD_DTYPES[dtype])
                self.assertEqual(list(payload.shape), shape)
                self.assertEqual(bytes(replica.tensor(name)), raw)
        self.assertEqual(self.client.wait_verification("py-host-1").status,
                         self.pb.VERIFICATION_STATUS_PASSED)

        # The token fetches the descriptor again while its lease lives, and no longer once it
        # is released; a token that is not ours finds nothing.
        socket_path = self.client.handle_socket_path()
        token = reply.mem_handle.lease_token
        os.close(load_model.fetch_memfd(socket_path, token))
        with self.assertRaises(load_model.HandleSocketError) as raised:
            load_model.fetch_memfd(socket_path, bytes(32))
        self.assertEqual(raised.exception.reply, 1)
        load_model.release_token(socket_path, token)
        with self.assertRaises(load_model.HandleSocketError) as raised:
            load_model.fetch_memfd(socket_path, token)
        self.assertEqual(raised.exception.reply, 1)
        self.assertTrue(self.client.release(reply.ticket))

    def run_example(self, directory, *flags, cwd=None):
        return subprocess.run(
            [sys.executable, os.path.join(os.path.abspath(ARGS.source), "examples",
                                          "load_model.py"), directory,
             "--address", self.address] + list(flags), capture_output=True, text=True,
            timeout=120, cwd=cwd)

    def daemon_log(self):
        with open(os.path.join(self.tmp, "daemon.log")) as f:
            return f.read()

    def test_example_command_loads_a_model(self):
        directory, tensors = self.model("cli-model", {
            "model.safetensors": [("w", "F32", [2, 3], os.urandom(24)),
                                  ("b", "U8", [3], os.urandom(3))]})
        run = self.run_example(directory)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("verification VERIFICATION_STATUS_PASSED", run.stdout)
        for name, (dtype, shape, raw) in tensors.items():
            self.assertIn("tensor %s %s %s %d bytes: %s..." % (
                name, PAYLOAD_DTYPES[dtype], shape, len(raw), raw[:16].hex()), run.stdout)

    def test_example_command_loads_a_model_into_a_gpu(self):
        directory, tensors = self.model("gpu-model", {
            "model.safetensors": [("w", "F32", [2, 3], os.urandom(24)),
                                  ("b", "U8", [3], os.urandom(3))]})
        with open(os.path.join(self.tmp, "daemon.log")) as f:
            uuids = dict(re.findall(r"\] GPU (\d+): .*, UUID: (\S+)", f.read()))
        # GPU 0 without a UUID, the GPU a UUID names with one (as the reply's tensors say).
        for flags, device in ((["--gpu"], "0"), (["--gpu", uuids["1"]], "1")):
            run = self.run_example(directory, *flags)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("GPU replica ", run.stdout)
            self.assertIn(" on GPU %s, verification VERIFICATION_STATUS_PASSED, CUDA IPC handle "
                          "of 64 bytes" % uuids[device], run.stdout)
            for name, (dtype, shape, raw) in tensors.items():
                self.assertRegex(run.stdout, r"tensor %s %s %s %d bytes at offset \d+" % (
                    name, PAYLOAD_DTYPES[dtype], re.escape(str(shape)), len(raw)))

    def test_example_command_reports_a_refused_import(self):
        outside = os.path.join(self.tmp, "outside")
        write_model(outside, {"model.safetensors": [("w", "U8", [4], b"abcd")]})
        run = self.run_example(outside)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr.strip().splitlines()[-1],
                         "load_model: PERMISSION_DENIED: disk path is outside configured trusted "
                         "roots: " + outside)

    def test_example_command_prints_one_done_and_one_error(self):
        directory, _ = self.model("once-model", {
            "model.safetensors": [("w", "U8", [6], os.urandom(6))]})
        for attempt in ("imported", "from the cache"):
            with self.subTest(attempt=attempt):
                run = self.run_example(directory)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(run.stdout.count("import DONE"), 1, run.stdout)
        run = self.run_example(os.path.join(self.storage, "no-weights-here"))
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stdout.count("import ERROR"), 1, run.stdout)

    def test_example_command_names_a_missing_path_as_typed_from_its_directory(self):
        # From the directory above the storage root, the path the user typed leads into it: the
        # refusal names the path once, not the root joined to a path that already holds it.
        typed = os.path.join(os.path.basename(self.storage), "does-not-exist")
        run = self.run_example(typed, cwd=self.tmp)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        missing = os.path.join(os.path.realpath(self.storage), "does-not-exist")
        self.assertEqual(run.stderr.strip().splitlines()[-1],
                         "load_model: NOT_FOUND: SOURCE_NOT_FOUND: source path not found: " +
                         missing)
        # And the daemon writes the refusal once, with the code the client got.
        line = "] import refused path=%s status=NOT_FOUND: SOURCE_NOT_FOUND: source path not " \
               "found: %s\n" % (os.path.join(self.tmp, typed), missing)
        deadline = time.monotonic() + 30
        while self.daemon_log().count(line) != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.daemon_log().count(line), 1, self.daemon_log())

    def test_example_command_refuses_a_gpu_the_daemon_does_not_have(self):
        directory, _ = self.model("no-gpu-model", {
            "model.safetensors": [("w", "U8", [4], b"abcd")]})
        run = self.run_example(directory, "--gpu", "not-a-uuid")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertNotIn("GPU replica ", run.stdout)
        self.assertEqual(run.stderr.strip().splitlines()[-1],
                         "load_model: INVALID_ARGUMENT: device_uuid names no GPU of this daemon: "
                         "not-a-uuid")

    def test_example_without_grpc_says_what_to_run_it_with(self):
        # -S leaves out the site packages, where Debian's grpc lives, as another python3 would.
        run = subprocess.run(
            [sys.executable, "-S", os.path.join(ARGS.source, "examples", "load_model.py"),
             self.tmp], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr.strip(),
                         "load_model: needs Debian's python3-grpcio and python3-protobuf: run it "
                         "with /usr/bin/python3 (scripts/install-deps.sh installs them)")


class ByteArtifactTest(DaemonFixture):
    """Byte artifacts put from a shared host region of this process and got back into another
    one by the example client; without a global store the daemon is the home of every shard."""

    def test_put_from_a_region_and_get_into_another(self):
        self.wait_until_ready()
        client = load_model.Client(self.address, self.pb, self.pb_grpc)
        self.addCleanup(client.close)
        source = client.register_host_region(1 << 20)
        self.addCleanup(source.close)
        target = client.register_host_region(1 << 20)
        self.addCleanup(target.close)
        # A body just past a page and one of many pages, at page-aligned offsets in both
        # regions.
        bodies = {"cgid:byte_artifact~ns~py~model~layout~kv-%d" % n: os.urandom(size)
                  for n, size in enumerate((4101, 300000))}
        placed, offset = {}, 0
        for artifact_id, body in bodies.items():
            source.map[offset:offset + len(body)] = body
            placed[artifact_id] = (offset, len(body))
            offset += -(-len(body) // 4096) * 4096
        ok = self.pb.BATCH_ITEM_STATUS_OK
        outcomes = client.put_from_region(source, placed, "layout")
        self.assertEqual([(o.status, o.message) for o in outcomes], [(ok, "created")] * 2)
        outcomes = client.put_from_region(source, placed, "layout")
        self.assertEqual([(o.status, o.message) for o in outcomes], [(ok, "joined")] * 2)

        outcomes = client.get_into_region(target, placed)
        self.assertEqual([o.status for o in outcomes], [ok] * 2, outcomes)
        for artifact_id, (at, length) in placed.items():
            self.assertEqual(target.map[at:at + length], bodies[artifact_id], artifact_id)
        missing = {"cgid:byte_artifact~ns~py~model~layout~never-put": (0, 10)}
        outcomes = client.get_into_region(target, missing)
        self.assertEqual([o.status for o in outcomes], [self.pb.BATCH_ITEM_STATUS_MISS])

        # ClearMem releases the bodies with every other replica: a get then answers MISS.
        client.clear_mem()
        outcomes = client.get_into_region(target, placed)
        self.assertEqual([o.status for o in outcomes], [self.pb.BATCH_ITEM_STATUS_MISS] * 2)

    def test_the_readme_snippet_runs_as_written_from_the_repository_root(self):
        self.wait_until_ready()
        with open(os.path.join(ARGS.source, "README.md")) as f:
            blocks = re.findall(r"\n\n((?:    .*\n|\n)+)", f.read())
        snippet = [b for b in blocks if "import load_model" in b]
        self.assertEqual(len(snippet), 1, blocks)
        code = "\n".join(line[4:] for line in snippet[0].splitlines())
        # The snippet reads the daemon's address from the configuration `make run` starts it
        # with; this daemon's configuration is another file.
        self.assertIn('load_model.address_from_config("examples/local.yaml")', code)
        code = code.replace('"examples/local.yaml"', '"%s"' % os.path.join(self.tmp, "local.yaml"))
        code += "\nassert bytes(target.map[0:5]) == b'hello', bytes(target.map[0:5])\n"
        run = subprocess.run([sys.executable, "-c", code], cwd=ARGS.source,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, os.path.join(ARGS.source, "examples"))
    import load_model
    STUBS = load_model.load_stubs(ARGS.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
